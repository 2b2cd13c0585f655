#include <zelko/lang/SafeAssert.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <zelko/lang/ToAscii.h>

namespace zelko {
namespace detail {

namespace {

struct ErrnoName {
  int number;
  char const* name;
};

#define ZELKO_ERRNO_ENTRY(e) {e, #e}
// Sorted by name; where two names share a number the first one wins.
constexpr ErrnoName kErrnoNames[] = {
    ZELKO_ERRNO_ENTRY(E2BIG),           ZELKO_ERRNO_ENTRY(EACCES),
    ZELKO_ERRNO_ENTRY(EADDRINUSE),      ZELKO_ERRNO_ENTRY(EADDRNOTAVAIL),
    ZELKO_ERRNO_ENTRY(EADV),            ZELKO_ERRNO_ENTRY(EAFNOSUPPORT),
    ZELKO_ERRNO_ENTRY(EAGAIN),          ZELKO_ERRNO_ENTRY(EALREADY),
    ZELKO_ERRNO_ENTRY(EBADE),           ZELKO_ERRNO_ENTRY(EBADF),
    ZELKO_ERRNO_ENTRY(EBADFD),          ZELKO_ERRNO_ENTRY(EBADMSG),
    ZELKO_ERRNO_ENTRY(EBADR),           ZELKO_ERRNO_ENTRY(EBADRQC),
    ZELKO_ERRNO_ENTRY(EBADSLT),         ZELKO_ERRNO_ENTRY(EBFONT),
    ZELKO_ERRNO_ENTRY(EBUSY),           ZELKO_ERRNO_ENTRY(ECANCELED),
    ZELKO_ERRNO_ENTRY(ECHILD),          ZELKO_ERRNO_ENTRY(ECHRNG),
    ZELKO_ERRNO_ENTRY(ECOMM),           ZELKO_ERRNO_ENTRY(ECONNABORTED),
    ZELKO_ERRNO_ENTRY(ECONNREFUSED),    ZELKO_ERRNO_ENTRY(ECONNRESET),
    ZELKO_ERRNO_ENTRY(EDEADLK),         ZELKO_ERRNO_ENTRY(EDEADLOCK),
    ZELKO_ERRNO_ENTRY(EDESTADDRREQ),    ZELKO_ERRNO_ENTRY(EDOM),
    ZELKO_ERRNO_ENTRY(EDOTDOT),         ZELKO_ERRNO_ENTRY(EDQUOT),
    ZELKO_ERRNO_ENTRY(EEXIST),          ZELKO_ERRNO_ENTRY(EFAULT),
    ZELKO_ERRNO_ENTRY(EFBIG),           ZELKO_ERRNO_ENTRY(EHOSTDOWN),
    ZELKO_ERRNO_ENTRY(EHOSTUNREACH),    ZELKO_ERRNO_ENTRY(EHWPOISON),
    ZELKO_ERRNO_ENTRY(EIDRM),           ZELKO_ERRNO_ENTRY(EILSEQ),
    ZELKO_ERRNO_ENTRY(EINPROGRESS),     ZELKO_ERRNO_ENTRY(EINTR),
    ZELKO_ERRNO_ENTRY(EINVAL),          ZELKO_ERRNO_ENTRY(EIO),
    ZELKO_ERRNO_ENTRY(EISCONN),         ZELKO_ERRNO_ENTRY(EISDIR),
    ZELKO_ERRNO_ENTRY(EISNAM),          ZELKO_ERRNO_ENTRY(EKEYEXPIRED),
    ZELKO_ERRNO_ENTRY(EKEYREJECTED),    ZELKO_ERRNO_ENTRY(EKEYREVOKED),
    ZELKO_ERRNO_ENTRY(EL2HLT),          ZELKO_ERRNO_ENTRY(EL2NSYNC),
    ZELKO_ERRNO_ENTRY(EL3HLT),          ZELKO_ERRNO_ENTRY(EL3RST),
    ZELKO_ERRNO_ENTRY(ELIBACC),         ZELKO_ERRNO_ENTRY(ELIBBAD),
    ZELKO_ERRNO_ENTRY(ELIBEXEC),        ZELKO_ERRNO_ENTRY(ELIBMAX),
    ZELKO_ERRNO_ENTRY(ELIBSCN),         ZELKO_ERRNO_ENTRY(ELNRNG),
    ZELKO_ERRNO_ENTRY(ELOOP),           ZELKO_ERRNO_ENTRY(EMEDIUMTYPE),
    ZELKO_ERRNO_ENTRY(EMFILE),          ZELKO_ERRNO_ENTRY(EMLINK),
    ZELKO_ERRNO_ENTRY(EMSGSIZE),        ZELKO_ERRNO_ENTRY(EMULTIHOP),
    ZELKO_ERRNO_ENTRY(ENAMETOOLONG),    ZELKO_ERRNO_ENTRY(ENAVAIL),
    ZELKO_ERRNO_ENTRY(ENETDOWN),        ZELKO_ERRNO_ENTRY(ENETRESET),
    ZELKO_ERRNO_ENTRY(ENETUNREACH),     ZELKO_ERRNO_ENTRY(ENFILE),
    ZELKO_ERRNO_ENTRY(ENOANO),          ZELKO_ERRNO_ENTRY(ENOBUFS),
    ZELKO_ERRNO_ENTRY(ENOCSI),          ZELKO_ERRNO_ENTRY(ENODATA),
    ZELKO_ERRNO_ENTRY(ENODEV),          ZELKO_ERRNO_ENTRY(ENOENT),
    ZELKO_ERRNO_ENTRY(ENOEXEC),         ZELKO_ERRNO_ENTRY(ENOKEY),
    ZELKO_ERRNO_ENTRY(ENOLCK),          ZELKO_ERRNO_ENTRY(ENOLINK),
    ZELKO_ERRNO_ENTRY(ENOMEDIUM),       ZELKO_ERRNO_ENTRY(ENOMEM),
    ZELKO_ERRNO_ENTRY(ENOMSG),          ZELKO_ERRNO_ENTRY(ENONET),
    ZELKO_ERRNO_ENTRY(ENOPKG),          ZELKO_ERRNO_ENTRY(ENOPROTOOPT),
    ZELKO_ERRNO_ENTRY(ENOSPC),          ZELKO_ERRNO_ENTRY(ENOSR),
    ZELKO_ERRNO_ENTRY(ENOSTR),          ZELKO_ERRNO_ENTRY(ENOSYS),
    ZELKO_ERRNO_ENTRY(ENOTBLK),         ZELKO_ERRNO_ENTRY(ENOTCONN),
    ZELKO_ERRNO_ENTRY(ENOTDIR),         ZELKO_ERRNO_ENTRY(ENOTEMPTY),
    ZELKO_ERRNO_ENTRY(ENOTNAM),         ZELKO_ERRNO_ENTRY(ENOTRECOVERABLE),
    ZELKO_ERRNO_ENTRY(ENOTSOCK),        ZELKO_ERRNO_ENTRY(ENOTTY),
    ZELKO_ERRNO_ENTRY(ENOTUNIQ),        ZELKO_ERRNO_ENTRY(ENXIO),
    ZELKO_ERRNO_ENTRY(EOPNOTSUPP),      ZELKO_ERRNO_ENTRY(EOVERFLOW),
    ZELKO_ERRNO_ENTRY(EOWNERDEAD),      ZELKO_ERRNO_ENTRY(EPERM),
    ZELKO_ERRNO_ENTRY(EPFNOSUPPORT),    ZELKO_ERRNO_ENTRY(EPIPE),
    ZELKO_ERRNO_ENTRY(EPROTO),          ZELKO_ERRNO_ENTRY(EPROTONOSUPPORT),
    ZELKO_ERRNO_ENTRY(EPROTOTYPE),      ZELKO_ERRNO_ENTRY(ERANGE),
    ZELKO_ERRNO_ENTRY(EREMCHG),         ZELKO_ERRNO_ENTRY(EREMOTE),
    ZELKO_ERRNO_ENTRY(EREMOTEIO),       ZELKO_ERRNO_ENTRY(ERESTART),
    ZELKO_ERRNO_ENTRY(ERFKILL),         ZELKO_ERRNO_ENTRY(EROFS),
    ZELKO_ERRNO_ENTRY(ESHUTDOWN),       ZELKO_ERRNO_ENTRY(ESOCKTNOSUPPORT),
    ZELKO_ERRNO_ENTRY(ESPIPE),          ZELKO_ERRNO_ENTRY(ESRCH),
    ZELKO_ERRNO_ENTRY(ESRMNT),          ZELKO_ERRNO_ENTRY(ESTALE),
    ZELKO_ERRNO_ENTRY(ESTRPIPE),        ZELKO_ERRNO_ENTRY(ETIME),
    ZELKO_ERRNO_ENTRY(ETIMEDOUT),       ZELKO_ERRNO_ENTRY(ETOOMANYREFS),
    ZELKO_ERRNO_ENTRY(ETXTBSY),         ZELKO_ERRNO_ENTRY(EUCLEAN),
    ZELKO_ERRNO_ENTRY(EUNATCH),         ZELKO_ERRNO_ENTRY(EUSERS),
    ZELKO_ERRNO_ENTRY(EWOULDBLOCK),     ZELKO_ERRNO_ENTRY(EXDEV),
    ZELKO_ERRNO_ENTRY(EXFULL),
};
#undef ZELKO_ERRNO_ENTRY

static_assert(sizeof(kErrnoNames) / sizeof(kErrnoNames[0]) == 133);

// Writes all of `s`; gives up silently on any error other than EINTR or on a
// zero-byte write, since there is nobody left to tell.
void writeAll(char const* s, std::size_t n) noexcept {
  while (n > 0) {
    ssize_t const r = ::write(STDERR_FILENO, s, n);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (r == 0) {
      return;
    }
    s += r;
    n -= static_cast<std::size_t>(r);
  }
}

void writeStr(char const* s) noexcept {
  writeAll(s, std::strlen(s));
}

void writeNum(std::uint64_t v) noexcept {
  char buf[20];
  writeAll(buf, to_ascii_decimal(buf, v));
}

void flushStderr() noexcept {
  while (::fsync(STDERR_FILENO) < 0 && errno == EINTR) {
  }
}

} // namespace

char const* safe_assert_errno_name(int err) noexcept {
  for (auto const& e : kErrnoNames) {
    if (e.number == err) {
      return e.name;
    }
  }
  return nullptr;
}

template <bool P>
void safe_assert_terminate(safe_assert_arg const* arg, ...) noexcept {
  int const err = P ? errno : 0;
  if (arg->expr) {
    writeStr("\n\nAssertion failure: ");
    writeStr(arg->expr);
  }
  if (arg->msg_types[0] != safe_assert_msg_type::term) {
    writeStr("\nMessage: ");
    va_list ap;
    va_start(ap, arg);
    for (auto const* t = arg->msg_types; *t != safe_assert_msg_type::term; ++t) {
      switch (*t) {
        case safe_assert_msg_type::cstr:
          writeStr(va_arg(ap, char const*));
          break;
        case safe_assert_msg_type::ui64:
          writeNum(va_arg(ap, std::uint64_t));
          break;
        case safe_assert_msg_type::term:
          break;
      }
    }
    va_end(ap);
  }
  writeStr("\nFile: ");
  writeStr(arg->file);
  writeStr("\nLine: ");
  writeNum(arg->line);
  writeStr("\nFunction: ");
  writeStr(arg->function);
  if (P && err != 0) {
    writeStr("\nError: ");
    writeNum(static_cast<std::uint64_t>(static_cast<unsigned>(err)));
    writeStr(" (");
    char const* name = safe_assert_errno_name(err);
    writeStr(name ? name : "<unknown>");
    writeStr(")");
  }
  writeStr("\n");
  flushStderr();
  std::abort();
}

template void safe_assert_terminate<false>(safe_assert_arg const*, ...) noexcept;
template void safe_assert_terminate<true>(safe_assert_arg const*, ...) noexcept;

} // namespace detail
} // namespace zelko
