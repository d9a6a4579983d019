/*
 * Maps a status code to the spelling of its enumerator through a switch, with a numbered text as
 * the fallback.
 */
#include "engine/base/statusname.h"

namespace tmdns {

std::string StatusName(TMDNS_Status status) {
    // There is no default label, so compilers that warn about unhandled enumerators can report one
    // that lacks a case.
    switch (status) {
        case TMDNS_Success: return "TMDNS_Success";
        case TMDNS_NoMemory: return "TMDNS_NoMemory";
        case TMDNS_UnknownHandle: return "TMDNS_UnknownHandle";
        case TMDNS_Failure: return "TMDNS_Failure";
        case TMDNS_NoCallback: return "TMDNS_NoCallback";
        case TMDNS_BadDomain: return "TMDNS_BadDomain";
        case TMDNS_BadInstanceName: return "TMDNS_BadInstanceName";
        case TMDNS_BadServiceType: return "TMDNS_BadServiceType";
        case TMDNS_UnknownInterface: return "TMDNS_UnknownInterface";
        case TMDNS_NullArgument: return "TMDNS_NullArgument";
        case TMDNS_BadParameter: return "TMDNS_BadParameter";
        case TMDNS_AlreadyAdvertised: return "TMDNS_AlreadyAdvertised";
        case TMDNS_UnknownRecordType: return "TMDNS_UnknownRecordType";
        case TMDNS_UnsupportedRecordType: return "TMDNS_UnsupportedRecordType";
    }
    // Reached for values without an enumerator, such as a gap in the numbering: 13 gives
    // "TMDNS_Status(13)".
    return "TMDNS_Status(" + std::to_string(static_cast<int>(status)) + ")";
}

}  // namespace tmdns
