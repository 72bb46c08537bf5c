/*
 * Closes the descriptor at most once: Close clears m_fd before calling close.
 */
#include "platform/FileDescriptor.h"

#include <unistd.h>

FileDescriptor::~FileDescriptor()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool FileDescriptor::Close()
{
    int fd = m_fd;
    m_fd = -1;
    return fd >= 0 && close(fd) == 0;
}
