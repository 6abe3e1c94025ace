// The image I/O the disk worker's front ends share: whole transfers with
// pread/pwrite (a read past the end of a shorter file gives zeros), and
// the ATA identify strings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Host {

bool ImageRead(int fd, void* dst, size_t length, uint64_t offset);
bool ImageWrite(int fd, const void* src, size_t length, uint64_t offset);
// A space-padded ATA string field.
void PutAtaString(char* field, size_t size, const char* text);

} // namespace Host
