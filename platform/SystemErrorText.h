#pragma once
#include <cstddef>

// Room for any system error text.
constexpr size_t kSystemErrorTextSize = 256;

// The text of an errno value ("No such file or directory"), for messages that
// show it beside the number. The result is the buffer or a static string;
// unknown numbers give "Unknown error N"; a null or empty buffer gives "".
const char* SystemErrorText(int error, char* buffer, size_t size);
