#pragma once
#include <cstddef>

class CHtmlObject;

// One segment of a page object: a piece of literal text, a template directive
// with its argument, the whole of an image, or the place of a streamed
// download. The text points into the owner's text, which parsing cut in place
// with zero bytes. Segments form the owner's intrusive tail queue in text order.
struct HtmlSegment {
    enum Type {
        kText = 0,
        kEcho = 1,
        kExec = 2,
        kInclude = 3,
        kIf = 4,
        kEndif = 5,
        kBinary = 6,
        kStream = 7,
    };

    void Init(const CHtmlObject* segmentOwner, int segmentType, char* segmentText, size_t segmentLength)
    {
        owner = segmentOwner;
        type = segmentType;
        text = segmentText;
        length = segmentLength;
    }

    HtmlSegment* next = nullptr;
    // The field that points to this segment (the owner's first field or the
    // previous segment's next).
    HtmlSegment** previousNext = nullptr;
    const CHtmlObject* owner = nullptr;
    int type = kText;
    size_t length = 0;
    // The literal text or the directive's argument; null for endif and stream.
    char* text = nullptr;
};
