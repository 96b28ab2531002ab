// A check of a shared library's file before the platform's loader maps it: a file shorter than
// its headers say (a truncated copy) makes the loader touch pages past its end, which is SIGBUS
// on Linux, not an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace qvx::taau::host {

// What is wrong with an ELF or PE image held in bytes (the whole file), or "" when every table
// and every range of file data its headers declare lies inside it: for ELF the program and
// section header tables, the segments' and the sections' file ranges; for PE the DOS, PE and
// optional headers, the section table, the sections' raw data and the COFF symbol and string
// tables.
std::string CheckLibraryImage(std::span<const uint8_t> bytes);

// The same for a file, reading only its headers and tables; "" also for a file of another format
// (the loader then says what it is). A missing file, one that is not a regular file (a folder,
// a device) or one that cannot be read is reported as such; throws nothing.
std::string CheckLibraryFile(const std::filesystem::path& path);

}  // namespace qvx::taau::host
