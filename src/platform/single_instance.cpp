// What both systems' channels share: the answer line's shape on the wire.
#include "platform/single_instance.hpp"

namespace platform {

std::string answer_line(const InstanceInbox::Answer& answer, const std::string& request) {
    std::string out = answer ? answer(request) : std::string("ok");
    // One line: the caller reads up to the first break.
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    if (out.size() > MAX_ANSWER) out.resize(MAX_ANSWER);
    return out;
}

common::Result<std::string> answer_from_wire(const std::string& bytes) {
    auto end = bytes.find('\n');
    // A copy that hung up without a whole line dropped the request.
    if (end == std::string::npos || end == 0) return common::err("the running copy did not take the request");
    return bytes.substr(0, end);
}

}  // namespace platform
