// Opening the files a user names on the command line or in a script (the module file, the
// script, the trace configuration and plug-in, screenshots) without blocking: a named pipe,
// a device, a socket or a folder in their place is refused at once with a message that says
// what it is, instead of an open or a read that waits for ever or reads without end.
#pragma once

#include <string>
#include <vector>

// How messages name the files the runner opens for the user.
inline constexpr char moduleFileRole[] = "the module file";
inline constexpr char scriptRole[] = "the script";
inline constexpr char traceConfigRole[] = "the trace configuration";
inline constexpr char tracePluginRole[] = "the trace plug-in";
inline constexpr char screenshotRole[] = "the screenshot";

// Opens the regular file at path for reading. The open itself cannot block (O_NONBLOCK, taken
// off again once the descriptor is known to be a regular file). Returns the descriptor
// (close-on-exec), or -1 with "ROLE 'PATH' is a folder" (a named pipe, a character device, ...)
// or "cannot read ROLE 'PATH': REASON" in error. role names the file for the user, such as
// "the module file".
int openUserFileToRead(const std::string& path, const std::string& role, std::string& error);

// openUserFileToRead, closing the file again: true when it could be read.
bool checkUserFileToRead(const std::string& path, const std::string& role, std::string& error);

// Reads the regular file at path whole, as openUserFileToRead opens it.
bool readUserFile(const std::string& path, const std::string& role, std::vector<char>& bytes, std::string& error);

// False with "ROLE 'PATH' is a ..." when something other than a regular file is at path; true
// when a regular file or nothing is there (a file that will be created). Opens nothing.
bool checkUserFileToWrite(const std::string& path, const std::string& role, std::string& error);

// Creates or truncates the regular file at path and writes bytes into it, every write and the
// close checked. False with "ROLE 'PATH' is a ..." or "cannot write ROLE 'PATH': REASON" (the
// system's reason: no space left, an input/output error, a file too large), the file then
// holding what could be written.
bool writeUserFile(const std::string& path, const std::string& role, const std::vector<unsigned char>& bytes,
                   std::string& error);
