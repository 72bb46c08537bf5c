#pragma once

// Restart days: 0 Sunday .. 6 Saturday, 7 every day.
constexpr int kRestartEveryDay = 7;
// Longest restart value that is read; the rest is ignored.
constexpr int kMaxRestartValueLength = 99;

// Reads a restart time such as "SU2:30", "MONDAY12:00A", "F1.15P", "24:00" or
// "A6:05": an optional day (SU, M, TU, W, TH, F, SA; 'A' or none for every
// day; letters after the day's start are skipped), an hour, ':' or '.', the
// minutes and, for hours 1 to 12, an optional 'A' or 'P'. Letters compare
// ignoring case. On success stores day x 65536 + hour x 256 + minute and
// returns 1; 0 for an invalid time.
int ParseRestartTime(const char* text, int* value);
