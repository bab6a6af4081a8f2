// Data source names as they may be shown: in the configuration print and in log lines.
#pragma once

#include <string>
#include <string_view>

namespace dbx {

// The DSN with its password replaced by "******", in each form the engines take:
// MySQL's "user:password@tcp(host:port)/db?params", PostgreSQL's key=value text
// ("password=…", quoted or not, and "sslpassword") and its URI form
// ("postgres://user:password@host/db?password=…"). A DSN without a password, such as a
// SQLite file name, is returned as it is.
std::string MaskDSN(std::string_view dsn);

}  // namespace dbx
