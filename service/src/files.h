// Reading the files the server is given (table, certificate, key) without ever blocking on one:
// a FIFO, a device or a directory put in a file's place is refused before a byte is read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Opens `path` for reading, non-blocking, and checks that it is a regular file of at most
// `maxSize` bytes. On success `fd` is open (the caller closes it) and `size` is the file's size;
// otherwise returns an error text and `fd` is -1.
std::string OpenRegularFile(const std::string& path, uint64_t maxSize, int& fd, size_t& size);

// Reads exactly `size` bytes from `offset`; a file cut short meanwhile is an error.
std::string ReadAt(int fd, char* into, size_t size, uint64_t offset);

// The whole of a small regular file (a PEM certificate or key) in `contents`.
std::string ReadSmallFile(const std::string& path, size_t maxSize, std::string& contents);
