#pragma once
// `QuietCipherErrors`: while one lives on a thread, the AES key and mix-hash code run on
// that thread returns its failures without logging them. For bytes anyone can send (a
// datagram from anywhere): their caller writes its own line, limited per source, where
// a line per failure would let a stranger fill the log.
namespace quil_base::crypto {

class QuietCipherErrors {
 public:
  QuietCipherErrors();
  ~QuietCipherErrors();
  QuietCipherErrors(const QuietCipherErrors&) = delete;
  QuietCipherErrors& operator=(const QuietCipherErrors&) = delete;
};

}  // namespace quil_base::crypto
