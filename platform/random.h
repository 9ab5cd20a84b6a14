// Bytes from the kernel's cryptographically secure random source (getrandom(2)).
#pragma once

#include <span>

#include "platform/error.h"

namespace korvo {

// Fills out whole; blocks only until the kernel's pool is first initialised at boot. Errors
// like "getrandom: <reason>".
Status randomBytes(std::span<unsigned char> out);

}  // namespace korvo
