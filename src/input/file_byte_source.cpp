/*
 * Reads, seeks and tells over an open file handle, refusing seeks when it was marked not seekable.
 */
#include "input/sample_source.hpp"

#include "platform/console.hpp"

int64_t file_byte_source::read(void* buffer, uint32_t nbytes)
{
    return file_read(file_, buffer, nbytes);
}

int file_byte_source::seek(int64_t offset, int origin)
{
    return seekable_ ? file_seek(file_, offset, origin) : -1;
}

int64_t file_byte_source::tell()
{
    return file_tell(file_);
}
