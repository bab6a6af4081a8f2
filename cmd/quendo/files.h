// Small helpers shared by the commands: the detached-mode file names and error texts.
#pragma once

#include <string>

namespace cmd {

// "quendo.log" and "quendo.lock", in the current directory.
std::string LogFileName();
std::string LockFileName();

// The system's text for an errno value, lower-cased ("no such file or directory").
std::string SysText(int err);
// Reads path into out; returns the error text ("open x: ...") or empty.
std::string ReadWholeFile(const std::string& path, std::string& out);
// Prints the error text and a line feed on stderr; returns the failure exit status.
int Fail(const std::string& text);

}  // namespace cmd
