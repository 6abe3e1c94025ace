// Checks of the files the command line names, made before the machine
// starts so that a directory or a file that cannot be used is a bad option
// rather than a failure after the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Host {

// Reads a regular file into *bytes, unless it holds more than maxBytes
// (then *bytes stays empty); *fileBytes is its size. False with the reason
// (the system's text, e.g. "Is a directory") in *why.
bool ReadRegularFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>* bytes, uint64_t* fileBytes,
                     std::string* why);

// True when the file can be written: it exists, is no directory and opens
// for writing, or it does not exist and its directory takes new files.
// Nothing is created; false with the reason in *why.
bool CanWriteFile(const std::string& path, std::string* why);

} // namespace Host
