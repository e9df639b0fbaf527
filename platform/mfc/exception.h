// The few MFC exceptions the system raises on a caller's error (a negative index, for example). They
// are thrown only where the system's own interface documents them. Plain values; thread-safe.
#pragma once

#include <exception>

class CException : public std::exception {
 public:
  const char* what() const noexcept override { return "MFC exception"; }
};

class CInvalidArgException : public CException {
 public:
  const char* what() const noexcept override { return "invalid argument"; }
};

[[noreturn]] inline void AfxThrowInvalidArgException() { throw CInvalidArgException(); }
