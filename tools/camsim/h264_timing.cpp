#include "h264_timing.h"

#include <optional>

namespace kl::camsim {

namespace {

constexpr uint8_t nalTypeSps = 7;

class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& data) : data_(data) {}

    bool bit(uint32_t& v)
    {
        if (pos_ >= data_.size() * 8)
            return false;
        v = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return true;
    }
    bool bits(int n, uint32_t& v)
    {
        v = 0;
        for (int i = 0; i < n; ++i) {
            uint32_t b;
            if (!bit(b))
                return false;
            v = (v << 1) | b;
        }
        return true;
    }
    bool ue(uint32_t& v)
    {
        int zeros = 0;
        for (uint32_t b = 0;; ++zeros) {
            if (!bit(b))
                return false;
            if (b)
                break;
            if (zeros > 31)
                return false;
        }
        uint32_t rest;
        if (!bits(zeros, rest))
            return false;
        v = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
        return true;
    }
    size_t position() const { return pos_; }

private:
    const std::vector<uint8_t>& data_;
    size_t pos_ = 0;
};

class BitWriter {
public:
    void bit(uint32_t v)
    {
        if (n_ % 8 == 0)
            data_.push_back(0);
        if (v & 1)
            data_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
        ++n_;
    }
    void bits(int n, uint32_t v)
    {
        for (int i = n - 1; i >= 0; --i)
            bit((v >> i) & 1);
    }
    void ue(uint32_t v)
    {
        const uint64_t code = uint64_t{v} + 1;
        int len = 0;
        while ((code >> len) > 1)
            ++len;
        bits(len, 0);
        for (int i = len; i >= 0; --i)
            bit(static_cast<uint32_t>((code >> i) & 1));
    }
    std::vector<uint8_t> take() { return std::move(data_); }

private:
    std::vector<uint8_t> data_;
    size_t n_ = 0;
};

// Reads and writes the same fields, so everything not dropped is copied as it was.
class SpsCopier {
public:
    SpsCopier(const std::vector<uint8_t>& rbsp) : in_(rbsp) {}

    bool u(int n, uint32_t* value = nullptr)
    {
        uint32_t v;
        if (!in_.bits(n, v))
            return false;
        out_.bits(n, v);
        if (value)
            *value = v;
        return true;
    }
    bool ue(uint32_t* value = nullptr)
    {
        uint32_t v;
        if (!in_.ue(v))
            return false;
        out_.ue(v);
        if (value)
            *value = v;
        return true;
    }
    bool skip(int n)
    {
        uint32_t v;
        return in_.bits(n, v);
    }
    BitReader& in() { return in_; }
    BitWriter& out() { return out_; }

private:
    BitReader in_;
    BitWriter out_;
};

bool copyScalingList(SpsCopier& c, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            uint32_t code;
            if (!c.ue(&code))
                return false;
            const int delta = (code & 1) ? static_cast<int>((code + 1) / 2) : -static_cast<int>(code / 2);
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

bool isHighProfile(uint32_t profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

// Parses the SPS RBSP up to the timing flag of its VUI. With `strip`, `out`
// receives the RBSP without timing info; `hadTiming` tells whether it had any.
Error rewriteSps(const std::vector<uint8_t>& rbsp, bool strip, std::vector<uint8_t>& out, bool& hadTiming)
{
    const Error bad("cannot parse the SPS");
    SpsCopier c(rbsp);
    uint32_t profile, v;
    if (!c.u(8, &profile) || !c.u(16) || !c.ue())
        return bad;
    if (isHighProfile(profile)) {
        uint32_t chroma;
        if (!c.ue(&chroma))
            return bad;
        if (chroma == 3 && !c.u(1))
            return bad;
        uint32_t matrix;
        if (!c.ue() || !c.ue() || !c.u(1) || !c.u(1, &matrix))
            return bad;
        if (matrix)
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                uint32_t present;
                if (!c.u(1, &present))
                    return bad;
                if (present && !copyScalingList(c, i < 6 ? 16 : 64))
                    return bad;
            }
    }
    uint32_t pocType;
    if (!c.ue() || !c.ue(&pocType))
        return bad;
    if (pocType == 0) {
        if (!c.ue())
            return bad;
    } else if (pocType == 1) {
        uint32_t cycle;
        if (!c.u(1) || !c.ue() || !c.ue() || !c.ue(&cycle))
            return bad;
        for (uint32_t i = 0; i < cycle; ++i)
            if (!c.ue())
                return bad;
    }
    uint32_t frameMbsOnly, cropping, vui;
    if (!c.ue() || !c.u(1) || !c.ue() || !c.ue() || !c.u(1, &frameMbsOnly))
        return bad;
    if (!frameMbsOnly && !c.u(1))
        return bad;
    if (!c.u(1) || !c.u(1, &cropping))
        return bad;
    if (cropping && !(c.ue() && c.ue() && c.ue() && c.ue()))
        return bad;
    if (!c.u(1, &vui))
        return bad;
    hadTiming = false;
    if (vui) {
        if (!c.u(1, &v))
            return bad;
        if (v) {
            uint32_t idc;
            if (!c.u(8, &idc) || (idc == 255 && !c.u(32)))
                return bad;
        }
        if (!c.u(1, &v) || (v && !c.u(1)))
            return bad;
        if (!c.u(1, &v))
            return bad;
        if (v) {
            uint32_t colour;
            if (!c.u(4) || !c.u(1, &colour) || (colour && !c.u(24)))
                return bad;
        }
        if (!c.u(1, &v) || (v && !(c.ue() && c.ue())))
            return bad;
        uint32_t timing;
        if (!c.in().bit(timing))
            return bad;
        hadTiming = timing != 0;
        c.out().bit(0);
        if (timing && !c.skip(65))
            return bad;
    }
    if (!strip)
        return {};
    // The rest up to the stop bit is copied as it is; then a new stop bit.
    size_t stop = rbsp.size() * 8;
    while (stop > 0 && !((rbsp[(stop - 1) / 8] >> (7 - (stop - 1) % 8)) & 1))
        --stop;
    if (stop == 0 || stop - 1 < c.in().position())
        return bad;
    for (size_t i = c.in().position(); i < stop - 1; ++i)
        c.u(1);
    c.out().bit(1);
    out = c.out().take();
    return {};
}

std::vector<uint8_t> unescape(std::span<const uint8_t> nal)
{
    std::vector<uint8_t> rbsp;
    int zeros = 0;
    for (uint8_t b : nal) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        rbsp.push_back(b);
    }
    return rbsp;
}

void appendEscaped(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& out)
{
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
}

// The NAL units of an Annex B stream: each with the start code in front of it.
struct NalUnit {
    size_t start;   // first byte of the start code
    size_t payload; // first byte after the start code
    size_t end;
};

std::vector<NalUnit> splitNalUnits(std::span<const uint8_t> s)
{
    std::vector<NalUnit> units;
    size_t i = 0;
    auto findStart = [&](size_t from) -> std::optional<std::pair<size_t, size_t>> {
        for (size_t k = from; k + 2 < s.size(); ++k)
            if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1) {
                const size_t begin = (k > from && s[k - 1] == 0) ? k - 1 : k;
                return std::make_pair(begin, k + 3);
            }
        return std::nullopt;
    };
    auto first = findStart(0);
    if (!first)
        return units;
    i = first->second;
    size_t begin = first->first;
    while (true) {
        auto next = findStart(i);
        const size_t end = next ? next->first : s.size();
        units.push_back({begin, i, end});
        if (!next)
            break;
        begin = next->first;
        i = next->second;
    }
    return units;
}

} // namespace

Error stripTimingInfo(std::span<const uint8_t> byteStream, std::vector<uint8_t>& out)
{
    out.clear();
    const std::vector<NalUnit> units = splitNalUnits(byteStream);
    if (units.empty()) {
        out.assign(byteStream.begin(), byteStream.end());
        return {};
    }
    out.insert(out.end(), byteStream.begin(), byteStream.begin() + static_cast<ptrdiff_t>(units.front().start));
    for (const NalUnit& u : units) {
        const auto nal = byteStream.subspan(u.payload, u.end - u.payload);
        out.insert(out.end(), byteStream.begin() + static_cast<ptrdiff_t>(u.start),
                   byteStream.begin() + static_cast<ptrdiff_t>(u.payload));
        if (nal.empty() || (nal[0] & 0x1f) != nalTypeSps) {
            out.insert(out.end(), nal.begin(), nal.end());
            continue;
        }
        const std::vector<uint8_t> rbsp = unescape(nal.subspan(1));
        std::vector<uint8_t> rewritten;
        bool hadTiming = false;
        if (Error err = rewriteSps(rbsp, true, rewritten, hadTiming))
            return err;
        out.push_back(nal[0]);
        appendEscaped(rewritten, out);
    }
    return {};
}

Error hasTimingInfo(std::span<const uint8_t> byteStream, bool& present)
{
    present = false;
    for (const NalUnit& u : splitNalUnits(byteStream)) {
        const auto nal = byteStream.subspan(u.payload, u.end - u.payload);
        if (nal.empty() || (nal[0] & 0x1f) != nalTypeSps)
            continue;
        std::vector<uint8_t> unused;
        return rewriteSps(unescape(nal.subspan(1)), false, unused, present);
    }
    return {};
}

} // namespace kl::camsim
