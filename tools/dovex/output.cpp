#include "output.h"

#include <cstdio>

#include "platform/printable_text.h"

namespace dovex {

std::string StatusMeaning(TMDNS_Status status) {
    switch (status) {
        case TMDNS_Success: return "success";
        case TMDNS_NoMemory: return "out of memory";
        case TMDNS_UnknownHandle: return "no running advertisement, browse or query has this handle";
        case TMDNS_Failure: return "the engine failed";
        case TMDNS_NoCallback: return "no callback was given";
        case TMDNS_BadDomain: return "only the domain \"local\" is served";
        case TMDNS_BadInstanceName: return "the instance name holds a control character or is longer than 63 bytes";
        case TMDNS_BadServiceType:
            return "a service type is \"_name._tcp\" or \"_name._udp\" with a name of 1 to 15 characters";
        case TMDNS_UnknownInterface: return "the engine has no socket on that interface";
        case TMDNS_NullArgument: return "a required argument is missing";
        case TMDNS_BadParameter: return "a value was refused";
        case TMDNS_AlreadyAdvertised: return "this process advertises that name, type, domain and port already";
        case TMDNS_UnknownRecordType: return "unknown record type";
        case TMDNS_UnsupportedRecordType: return "the record type cannot be queried";
    }
    return "unknown status";
}

nlohmann::json HandleJson(uint64_t handle) { return std::to_string(handle); }

std::string DomainText(const char* domain) { return domain && *domain ? std::string(domain) : std::string("local"); }

std::string Printable(const std::string& text) { return platform::PrintableText(text); }

void Output::WriteLine(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void Output::Event(const nlohmann::json& object, const std::string& text) {
    // Invalid UTF-8 in a name received from the engine is replaced, never a reason to throw.
    std::string line = _json ? object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : text;
    std::lock_guard<std::mutex> hold(_lock);
    WriteLine(stdout, line);
}

void Output::Error(const std::string& subcommand, const std::string& text) {
    std::lock_guard<std::mutex> hold(_lock);
    WriteLine(stderr, "dovex " + subcommand + ": " + text);
}

void Output::Refused(const std::string& subcommand, const std::string& call, TMDNS_Status status,
                     const std::string& reason) {
    Error(subcommand, call + ": " + StatusName(status) + ": " + reason);
}

void Output::Warning(const std::string& subcommand, const std::string& text) {
    std::lock_guard<std::mutex> hold(_lock);
    WriteLine(stderr, "dovex " + subcommand + ": warning: " + text);
}

}  // namespace dovex
