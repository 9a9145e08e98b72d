#include "error.h"

#include <cctype>
#include <cstring>

namespace kl {

struct Error::Data {
    std::string message;
    Error cause;
};

Error::Error(std::string message, Error cause)
    : data_(std::make_shared<const Data>(Data{std::move(message), std::move(cause)}))
{
}

const std::string& Error::message() const
{
    static const std::string none;
    return data_ ? data_->message : none;
}

Error Error::cause() const
{
    return data_ ? data_->cause : Error{};
}

bool Error::is(const Error& target) const
{
    if (!target)
        return false;
    for (const Data* d = data_.get(); d; d = d->cause.data_.get())
        if (d == target.data_.get())
            return true;
    return false;
}

std::string errnoText(int err)
{
    char buf[256];
    std::string text = strerror_r(err, buf, sizeof buf);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error pathError(const std::string& op, const std::string& path, int err)
{
    return Error(op + " " + path + ": " + errnoText(err));
}

} // namespace kl
