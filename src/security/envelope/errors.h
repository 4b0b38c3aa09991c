#pragma once

#include "platform/error.h"

// The failures a caller of the sealed exchange tells apart by identity (through any wrapping):
// the proxy maps each of them to its own reason, the chat reader reports them as they are.
namespace corvane::envelope {

extern const Error ErrNotOpened;    // a sealed body or event did not authenticate
extern const Error ErrEventOrder;   // an event with the wrong number or an invalid end flag
extern const Error ErrStreamCut;    // the stream ended before its last event
extern const Error ErrAfterEnd;     // an event arrived after the last one
extern const Error ErrNotPadded;    // opened plaintext without the required padding
extern const Error ErrLineTooLong;  // a stream line or event larger than the read buffer

// The error of an opened plaintext whose padding is wrong: it is both ErrNotOpened (callers
// that only ask "did it open?" see a failure) and ErrNotPadded.
Error NotPaddedError();

}  // namespace corvane::envelope
