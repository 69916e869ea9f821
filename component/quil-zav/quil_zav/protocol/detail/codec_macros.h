#pragma once
// Shorthands for the kinds' codecs, which thread one `rest` region through every field.
#include "quil_base/base/error.h"

// Encodes one field into `rest` and moves `rest` past it.
#define ZAV_PUT(expr) QUIL_TRY(rest, (expr))
// Decodes one field from `rest` into a new variable `var` and moves `rest` past it.
#define ZAV_GET(var, expr)                 \
  QUIL_TRY(auto var##_decoded, (expr));    \
  auto var = std::move(var##_decoded.first); \
  rest = var##_decoded.second
