#pragma once
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

// Fuzzed host names must never become DNS queries: a target that includes
// this header answers the project's look-ups itself, knowing "localhost" only.
extern "C" int getaddrinfo(const char* node, const char*, const struct addrinfo*, struct addrinfo** result)
{
    *result = nullptr;
    if (!node || strcasecmp(node, "localhost") != 0)
        return EAI_NONAME;
    struct Block {
        addrinfo entry;
        sockaddr_in address;
    };
    Block* block = static_cast<Block*>(calloc(1, sizeof(Block)));
    if (!block)
        return EAI_MEMORY;
    block->address.sin_family = AF_INET;
    block->address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    block->entry.ai_family = AF_INET;
    block->entry.ai_socktype = SOCK_STREAM;
    block->entry.ai_addrlen = sizeof(sockaddr_in);
    block->entry.ai_addr = reinterpret_cast<sockaddr*>(&block->address);
    *result = &block->entry;
    return 0;
}

// Each entry above is one allocation that begins with the entry itself.
extern "C" void freeaddrinfo(struct addrinfo* list) noexcept
{
    while (list) {
        addrinfo* next = list->ai_next;
        free(list);
        list = next;
    }
}
