/*
 * Exercises opening and whole-file reading against real file system objects in a temporary
 * directory, comparing complete error texts. One half is for POSIX and the other for Windows; a
 * build compiles just one of them, while the fixture and Message serve both. The POSIX half also
 * covers link handling and descriptor ownership, and the Windows half covers appending and line
 * endings.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace support {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  // The framework builds a new fixture object for each test, so names such as "dir" and "none" can
  // be reused between tests.
  const testkit::TempDir dir_;
};

// Folds both outcomes into one string: an open that should have been refused shows up as "opened"
// in the failed comparison, and error() is read only when there is no value.
std::string Message(const Result<UniqueFd>& r) { return r ? std::string("opened") : r.error().message(); }

#ifndef _WIN32

TEST_F(Files, ReadFileReadsWholeContentAcrossBlocksAndReportsOsFailuresInPathForm) {
  // The NUL in front would cut the content short if it were handled as a C string, and the
  // distinct last byte shows that the tail arrived in place.
  std::string big(200000, 'x');  // more than one read block
  big[0] = '\0';
  big.back() = 'z';
  const std::string path = dir_.Write("f", big);
  EXPECT_EQ(ReadFile(path, big.size()).value(), big);
  // The limit is inclusive: 200000 bytes pass under a limit of 200000 and fail under 199999, the
  // number the message then quotes.
  const auto over = ReadFile(path, big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read " + path + ": file is larger than 199999 bytes");

  const auto missing = ReadFile(dir_.Path("none"), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_.Path("none") + ": No such file or directory");
}

// Each of these would block an open or a read for good, or stream without
// end; every one is refused at once, in the "open PATH: reason" form.
TEST_F(Files, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(dir_.Path("fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array, so a long temporary path must stop the test before the copy.
  // The strict comparison leaves one byte for the terminating NUL, which the zeroed addr supplies
  // because memcpy copies only size() bytes.
  ASSERT_LT(dir_.Path("sock").size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, dir_.Path("sock").c_str(), dir_.Path("sock").size());
  // Binding alone creates the socket's directory entry; nothing has to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_directory(dir_.Path("dir"));
  ASSERT_EQ(::symlink(dir_.Path("fifo").c_str(), dir_.Path("link-to-fifo").c_str()), 0);

  struct Case {
    std::string path;
    int flags;
    std::string want;
  } cases[] = {
      {dir_.Path("fifo"), O_RDONLY, "named pipe"},
      {dir_.Path("fifo"), O_WRONLY, "named pipe"},  // no reader: the open fails first
      {dir_.Path("fifo"), O_RDWR | O_APPEND | O_CREAT, "named pipe"},
      {dir_.Path("link-to-fifo"), O_RDONLY, "named pipe"},
      {dir_.Path("sock"), O_RDONLY, "socket"},
      {dir_.Path("dir"), O_RDONLY, "directory"},
      {dir_.Path("dir"), O_RDWR, "directory"},
      {"/dev/null", O_RDONLY, "character device"},
      {"/dev/zero", O_RDONLY, "character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
    EXPECT_EQ(Message(OpenRegularFile(c.path, c.flags, Links::kFollow, 0600)),
              "open " + c.path + ": not a regular file (" + c.want + ")");
  }
  // The refusal comes from the opening step, so the text starts with "open" even though a read was
  // asked for.
  const auto read = ReadFile(dir_.Path("fifo"), 1 << 20);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "open " + dir_.Path("fifo") + ": not a regular file (named pipe)");
  ::close(sock);
}

TEST_F(Files, LinksAreFollowedOrRefusedAsAsked) {
  const std::string target = dir_.Write("target", "secret lines\n");
  ASSERT_EQ(::symlink(target.c_str(), dir_.Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path("nowhere").c_str(), dir_.Path("dangling").c_str()), 0);

  auto followed = OpenRegularFile(dir_.Path("link"), O_RDONLY, Links::kFollow);
  ASSERT_TRUE(followed) << followed.error().message();
  char buf[32] = {};
  // "secret lines" is 12 characters and the newline makes 13, so the read went through the link to
  // the target's content.
  EXPECT_EQ(::read(followed->get(), buf, sizeof buf), 13);
  // A regular file's reads block as usual: the open's O_NONBLOCK is gone.
  EXPECT_EQ(::fcntl(followed->get(), F_GETFL) & O_NONBLOCK, 0);

  for (const int flags : {O_RDONLY, O_RDWR | O_APPEND | O_CREAT}) {
    EXPECT_EQ(Message(OpenRegularFile(dir_.Path("link"), flags, Links::kRefuse, 0666)),
              "open " + dir_.Path("link") + ": not a regular file (symbolic link)");
  }
  // Creating through a dangling link would make a file wherever it points.
  EXPECT_EQ(Message(OpenRegularFile(dir_.Path("dangling"), O_RDWR | O_APPEND | O_CREAT, Links::kRefuse, 0666)),
            "open " + dir_.Path("dangling") + ": not a regular file (symbolic link)");
  // Proves that the refusal came before any creation, not after it.
  EXPECT_FALSE(fs::exists(dir_.Path("nowhere")));

  // A regular file is opened, and created, as asked.
  auto created = OpenRegularFile(dir_.Path("new.log"), O_RDWR | O_APPEND | O_CREAT, Links::kRefuse, 0640);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(::write(created->get(), "x\n", 2), 2);
  struct stat st{};
  // The size is looked up by path, which ties the two bytes written through the descriptor to the
  // name that was asked for.
  ASSERT_EQ(::stat(dir_.Path("new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2);
}

TEST(UniqueFd, ClosesOnceAndHandsOverOwnership) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd a(p[0]);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), p[0]);
  EXPECT_EQ(b.Close(), 0);
  // F_GETFD fails on a number that is not open. Nothing is opened between the close and this
  // check, so the number cannot have been reused.
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // really closed
  EXPECT_EQ(b.Close(), 0);                // and only once
  {
    UniqueFd w(p[1]);
    EXPECT_EQ(w.release(), p[1]);
  }
  // w has been destroyed by now; release() left it holding -1, so its destructor had nothing to
  // close.
  EXPECT_NE(::fcntl(p[1], F_GETFD), -1);  // released: still open
  ::close(p[1]);
}

#else  // _WIN32

// A pipe's client end opens at once, but its reads wait for the server; a
// device never ends. Neither is taken for a file.
TEST_F(Files, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  // The process id keeps test runs going on at the same time from asking for the same pipe name.
  const std::string pipe = "\\\\.\\pipe\\tw-files-test-" + std::to_string(::getpid());
  // The name exists only while a server handle is open, so this one is kept until the cases are
  // done. The single instance is enough, as just one case connects to it.
  const HANDLE server = ::CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                           4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  fs::create_directory(dir_.Path("dir"));
  struct Case {
    std::string path;
    int flags;
    Links links;
    std::string want;
  } cases[] = {
      {pipe, O_RDONLY, Links::kFollow, "pipe"},
      {"NUL", O_RDONLY, Links::kFollow, "character device"},
      {dir_.Path("dir"), O_RDONLY, Links::kFollow, "directory"},
      {dir_.Path("dir"), O_RDWR | O_APPEND | O_CREAT, Links::kRefuse, "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Message(OpenRegularFile(c.path, c.flags, c.links, 0666)),
              "open " + c.path + ": not a regular file (" + c.want + ")");
  }
  ::CloseHandle(server);
}

TEST_F(Files, RegularFilesOpenCreateAndAppend) {
  const std::string path = dir_.Write("1.log", "one\r\n");
  // Text mode would turn "\r\n" into "\n" on reading; the content must come back byte for byte.
  EXPECT_EQ(ReadFile(path, 100).value(), "one\r\n");
  // The first round creates the file and the second finds it there. Each descriptor closes at the
  // end of its round, and O_APPEND puts the second "a\n" after the first. The four bytes read back
  // also show that no carriage return was added on writing.
  for (int i = 0; i < 2; ++i) {
    auto fd = OpenRegularFile(dir_.Path("2.log"), O_RDWR | O_APPEND | O_CREAT, Links::kRefuse, 0666);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_EQ(::_write(fd->get(), "a\n", 2), 2);
  }
  EXPECT_EQ(ReadFile(dir_.Path("2.log"), 100).value(), "a\na\n");
  EXPECT_EQ(Message(OpenRegularFile(dir_.Path("none"), O_RDONLY, Links::kFollow)),
            "open " + dir_.Path("none") + ": No such file or directory");
}

#endif

}  // namespace
}  // namespace support
