// The control channel described from its own record declarations: each record's members with their names, types and
// whether they are left out when empty, which record each method answers with and which record each event carries.
// The page's tests check every record they feed against this description, so that they feed only what the service
// can send.
#pragma once

#include <string>

namespace ipc {

// The description as indented JSON text ending in a line feed:
//   {"records": {"MobileInfo": {"members": [{"name": "gbLeft", "type": "number", "omitEmpty": true}, ...],
//                               "open": false}, ...},
//    "methods": {"account": "AccountInfo", "connect": null, ...},
//    "events": {"status": "Status", ...}}
// A type is "bool", "int", "number", "string", "any" (a value the record keeps as it came), a record's name as
// {"record": "ErrorInfo"}, {"list": type}, {"map": type} (an object of values of one type), {"optional": type}
// (absent or null) or {"nullable": type} (absent, null or a value), or {"enum": ["name", ...]}. A method answered with
// no record (null) answers {}. An open record keeps members it does not declare.
std::string WireDescription();

}  // namespace ipc
