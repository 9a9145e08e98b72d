// Feeds arbitrary bytes to the INI reader. Whatever reads must write, and the
// written text must read back to the same content and write the same text again.
#include "common_settings/ini_format.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kl::ini;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Data store;
    if (parse(input, store))
        return 0;

    // Mapping and expansion must cope with any content.
    std::string text1;
    std::string text2 = "x";
    bool flag = false;
    const RecordField fields[] = {{"DstDevice", &text1}, {"loadmodule", &flag}, {"", &text2}};
    for (const auto& [name, entry] : store)
        mapSection(store, name, fields);

    std::tm at{};
    at.tm_year = 124, at.tm_mon = 4, at.tm_mday = 20, at.tm_hour = 14, at.tm_min = 3, at.tm_sec = 9;
    std::string written;
    if (kl::Error err = render(store, at, written)) {
        // Only the line limit, and a value whose empty last line would end the file, may stop it.
        if (err.message().find("over the limit") == std::string::npos
            && err.message().find("cannot end the file") == std::string::npos)
            fail("read content cannot be written:", err.message());
        return 0;
    }
    Data again;
    if (kl::Error err = parse(written, again))
        fail("written text does not read:", err.message() + "\n" + written);
    if (again != store)
        fail("written text reads back different content:", written);
    std::string rewritten;
    if (render(again, at, rewritten) || rewritten != written)
        fail("writing again gives a different text:", written);
    return 0;
}
