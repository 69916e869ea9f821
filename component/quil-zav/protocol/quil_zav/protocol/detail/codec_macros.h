#pragma once
// Shorthands for the kinds' codecs, which thread one `rest` region through every field.
#include "quil_base/base/error.h"

// Encodes one field into `rest` and moves `rest` past it.
#define ZAV_PUT(expr) QUIL_TRY(rest, (expr))
// The encode prologue of every kind: the header, then `st` and `rest` for the fields.
#define ZAV_ENCODE_BEGIN                                         \
  QUIL_TRY(auto header_, encode_package_header(kCmd, buf, ctx)); \
  auto& [st, rest] = header_
// The decode prologue of every kind: the flags word, then `st` and `rest` for the fields.
#define ZAV_DECODE_BEGIN                              \
  QUIL_TRY(auto flags_, decode_package_flags(buf));   \
  PackageDecodeState st{ctx, flags_.first};           \
  Input rest = flags_.second
// Decodes one field from `rest` into a new variable `var` and moves `rest` past it.
#define ZAV_GET(var, expr)                 \
  QUIL_TRY(auto var##_decoded, (expr));    \
  auto var = std::move(var##_decoded.first); \
  rest = var##_decoded.second
