#pragma once
// Exception types of the DNS codec. All carry a text and derive from std::runtime_error;
// errors in text given by a caller are std::invalid_argument instead.
#include <stdexcept>
#include <string>

namespace tmdns {

// Received data that is not a well-formed message, name or record.
class parse_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A record that must never be written (for example an SRV record with port 0).
class serialization_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A name whose label form is invalid; the text is the dotted text of the name (or the label).
class bad_dns_label : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A record type the engine does not build from values; the text is its type name.
class bad_rrtype : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A record class the engine does not build from values; the text is its class name.
class bad_rrclass : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tmdns
