/* iconv for the Windows build, over Windows' own code page conversions.
 *
 * FreeTDS converts every character value with iconv; on Windows there is
 * none, and without one FreeTDS knows only a handful of character sets.
 * This one serves the names FreeTDS asks for (UTF-8, UTF-16LE, UCS-2LE/BE,
 * UCS-4, ISO-8859-1, ASCII and the Windows code pages of SQL Server's
 * collations) with POSIX semantics, and gives for valid text the bytes glibc's
 * iconv gives, as the Linux build does. scripts/windows-deps compiles it
 * into the library prefix as libiconv.a, with this header as <iconv.h>.
 *
 * C linkage: FreeTDS is C. */
#ifndef TW_WIN_ICONV_H
#define TW_WIN_ICONV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tw_iconv* iconv_t;

/* A converter from fromcode to tocode; (iconv_t)-1 with errno EINVAL for a
 * name it does not know (or a code page this system lacks). */
iconv_t iconv_open(const char* tocode, const char* fromcode);

/* Converts as much of the input as fits. Returns 0, or (size_t)-1 with
 * errno EILSEQ (invalid or unconvertible input at *inbuf), EINVAL (an
 * incomplete character ends the input: call again with more) or E2BIG (the
 * output is full); the pointers and counts are advanced past what was
 * converted either way. With inbuf or *inbuf NULL, writes what the state
 * still holds to the output (or, with outbuf NULL too, drops it). */
size_t iconv(iconv_t cd, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft);

int iconv_close(iconv_t cd);

#ifdef __cplusplus
}
#endif

#endif /* TW_WIN_ICONV_H */
