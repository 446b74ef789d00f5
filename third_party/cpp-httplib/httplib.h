//
//  httplib.h
//
//  Copyright (c) 2022 Yuji Hirose. All rights reserved.
//  MIT License
//

#ifndef CPPHTTPLIB_HTTPLIB_H
#define CPPHTTPLIB_HTTPLIB_H

// Declares an HTTP server and client that share one set of message types, and defines inline the
// few parts that are templates or very short. On the server side, registered handlers sit in
// per-method lists of regex and callback, a TaskQueue supplies worker threads, and request code
// talks to the peer through the abstract Stream. On the client side, Client forwards to a
// ClientImpl, which SSLClient specialises by overriding the socket steps, and a call ends in a
// Result holding either a Response or an Error. Callbacks such as ContentProvider and
// ContentReceiver let bodies be streamed instead of held in strings. The macros that follow set
// defaults and must be defined before inclusion to take effect.
#define CPPHTTPLIB_VERSION "0.11.4"

/*
 * Configuration
 */

#ifndef CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND
#define CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND 5
#endif

#ifndef CPPHTTPLIB_KEEPALIVE_MAX_COUNT
// The limits in this block become default member initialisers in the classes further down.
// Translation units of one program must therefore see the same values, or they end up with
// differing definitions of the same class.
#define CPPHTTPLIB_KEEPALIVE_MAX_COUNT 5
#endif

#ifndef CPPHTTPLIB_CONNECTION_TIMEOUT_SECOND
// Copied into ClientImpl::connection_timeout_sec_. At 300 seconds it is far longer than the 5
// second read and write defaults, so an unreachable host can hold a caller for minutes unless
// set_connection_timeout is used.
#define CPPHTTPLIB_CONNECTION_TIMEOUT_SECOND 300
#endif

#ifndef CPPHTTPLIB_CONNECTION_TIMEOUT_USECOND
// Added to the seconds value rather than replacing it. The two macros together describe one
// timeout, as do the other second and microsecond pairs here.
#define CPPHTTPLIB_CONNECTION_TIMEOUT_USECOND 0
#endif

#ifndef CPPHTTPLIB_READ_TIMEOUT_SECOND
// Shared by Server and ClientImpl, since both initialise read_timeout_sec_ from it. Overriding it
// changes the two sides together; use the setters to change just one.
#define CPPHTTPLIB_READ_TIMEOUT_SECOND 5
#endif

#ifndef CPPHTTPLIB_READ_TIMEOUT_USECOND
#define CPPHTTPLIB_READ_TIMEOUT_USECOND 0
#endif

#ifndef CPPHTTPLIB_WRITE_TIMEOUT_SECOND
#define CPPHTTPLIB_WRITE_TIMEOUT_SECOND 5
#endif

#ifndef CPPHTTPLIB_WRITE_TIMEOUT_USECOND
#define CPPHTTPLIB_WRITE_TIMEOUT_USECOND 0
#endif

#ifndef CPPHTTPLIB_IDLE_INTERVAL_SECOND
// Copied into Server::idle_interval_sec_ and paired with the microsecond value that follows, which
// differs by platform.
#define CPPHTTPLIB_IDLE_INTERVAL_SECOND 0
#endif

#ifndef CPPHTTPLIB_IDLE_INTERVAL_USECOND
#ifdef _WIN32
// 10000 microseconds is 10 ms, so on Windows the server's idle interval is non-zero by default,
// while on other platforms both halves are 0.
#define CPPHTTPLIB_IDLE_INTERVAL_USECOND 10000
#else
#define CPPHTTPLIB_IDLE_INTERVAL_USECOND 0
#endif
#endif

#ifndef CPPHTTPLIB_REQUEST_URI_MAX_LENGTH
#define CPPHTTPLIB_REQUEST_URI_MAX_LENGTH 8192
#endif

#ifndef CPPHTTPLIB_HEADER_MAX_LENGTH
#define CPPHTTPLIB_HEADER_MAX_LENGTH 8192
#endif

#ifndef CPPHTTPLIB_REDIRECT_MAX_COUNT
// Starting value of Request::redirect_count_, so the budget belongs to a request and not to the
// client. Running out is what Error::ExceedRedirectCount stands for.
#define CPPHTTPLIB_REDIRECT_MAX_COUNT 20
#endif

#ifndef CPPHTTPLIB_MULTIPART_FORM_DATA_FILE_MAX_COUNT
#define CPPHTTPLIB_MULTIPART_FORM_DATA_FILE_MAX_COUNT 1024
#endif

#ifndef CPPHTTPLIB_PAYLOAD_MAX_LENGTH
// The parentheses around max stop the Windows max macro from expanding here. The value is the
// largest size_t, which amounts to no limit until set_payload_max_length lowers it.
#define CPPHTTPLIB_PAYLOAD_MAX_LENGTH ((std::numeric_limits<size_t>::max)())
#endif

#ifndef CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH
#define CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH 8192
#endif

#ifndef CPPHTTPLIB_TCP_NODELAY
// False leaves Nagle's algorithm at the system default. Both Server and ClientImpl start from this
// value and offer set_tcp_nodelay to change it for one object.
#define CPPHTTPLIB_TCP_NODELAY false
#endif

#ifndef CPPHTTPLIB_RECV_BUFSIZ
// The size_t cast gives the constant the type of buffer lengths, so comparisons and std::min calls
// with size_t need no further casts.
#define CPPHTTPLIB_RECV_BUFSIZ size_t(4096u)
#endif

#ifndef CPPHTTPLIB_COMPRESSION_BUFSIZ
#define CPPHTTPLIB_COMPRESSION_BUFSIZ size_t(16384u)
#endif

#ifndef CPPHTTPLIB_THREAD_POOL_COUNT
// One thread is left for other work, with a floor of 8: 4 hardware threads give max(8, 3) = 8 and
// 16 give 15. hardware_concurrency may return 0 when the count is unknown, and the test keeps 0 -
// 1 from wrapping to a huge unsigned number, so that case also gives 8.
#define CPPHTTPLIB_THREAD_POOL_COUNT                                           \
  ((std::max)(8u, std::thread::hardware_concurrency() > 0                      \
                      ? std::thread::hardware_concurrency() - 1                \
                      : 0))
#endif

#ifndef CPPHTTPLIB_RECV_FLAGS
// Default flags for receiving, with 0 asking for ordinary blocking or non-blocking behaviour as
// the socket is configured. Define it before inclusion to pass platform flags.
#define CPPHTTPLIB_RECV_FLAGS 0
#endif

#ifndef CPPHTTPLIB_SEND_FLAGS
// Default flags for sending, kept apart from the receive flags because platforms accept different
// sets for the two directions.
#define CPPHTTPLIB_SEND_FLAGS 0
#endif

#ifndef CPPHTTPLIB_LISTEN_BACKLOG
// Length hint for the kernel's queue of connections waiting to be accepted. It does not limit how
// many connections are served at once; that depends on the task queue.
#define CPPHTTPLIB_LISTEN_BACKLOG 5
#endif

/*
 * Headers
 */

#ifdef _WIN32
#ifndef _CRT_SECURE_NO_WARNINGS
#define _CRT_SECURE_NO_WARNINGS
#endif //_CRT_SECURE_NO_WARNINGS

#ifndef _CRT_NONSTDC_NO_DEPRECATE
#define _CRT_NONSTDC_NO_DEPRECATE
#endif //_CRT_NONSTDC_NO_DEPRECATE

#if defined(_MSC_VER)
#if _MSC_VER < 1900
#error Sorry, Visual Studio versions prior to 2015 are not supported
#endif

#pragma comment(lib, "ws2_32.lib")

#ifdef _WIN64
using ssize_t = __int64;
#else
using ssize_t = long;
#endif
#endif // _MSC_VER

#ifndef S_ISREG
// Windows headers may lack the POSIX file type tests. The comparison with the full S_IFREG value
// matters because a bare non-zero test would also accept a mode that shares just some of its bits.
#define S_ISREG(m) (((m)&S_IFREG) == S_IFREG)
#endif // S_ISREG

#ifndef S_ISDIR
// Companion of S_ISREG for directories, built the same way so that code testing file modes reads
// alike on both platforms.
#define S_ISDIR(m) (((m)&S_IFDIR) == S_IFDIR)
#endif // S_ISDIR

#ifndef NOMINMAX
#define NOMINMAX
#endif // NOMINMAX

#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
// Fallback for older Windows SDK headers that do not define this WSASocket flag, which keeps child
// processes from inheriting the socket handle.
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

#ifndef strcasecmp
// Maps the POSIX name for case-insensitive comparison to the Microsoft one, so shared code can use
// a single spelling.
#define strcasecmp _stricmp
#endif // strcasecmp

using socket_t = SOCKET;
#ifdef CPPHTTPLIB_USE_POLL
// Lets shared code call poll on Windows. Because a function-like macro would also rewrite the
// includer's own calls to poll, it is undefined again at the end of this header.
#define poll(fds, nfds, timeout) WSAPoll(fds, nfds, timeout)
#endif

#else // not _WIN32

#include <arpa/inet.h>
#ifndef _AIX
#include <ifaddrs.h>
#endif
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#ifdef __linux__
#include <resolv.h>
#endif
#include <netinet/tcp.h>
#ifdef CPPHTTPLIB_USE_POLL
#include <poll.h>
#endif
#include <csignal>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using socket_t = int;
#ifndef INVALID_SOCKET
// Gives POSIX builds the Winsock name for a bad descriptor. Code such as
// ClientImpl::Socket::is_open can then test against one constant on both platforms.
#define INVALID_SOCKET (-1)
#endif
#endif //_WIN32

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#ifdef _WIN32
#include <wincrypt.h>

// these are defined in wincrypt.h and it breaks compilation if BoringSSL is
// used
#undef X509_NAME
#undef X509_CERT_PAIR
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO

#ifdef _MSC_VER
#pragma comment(lib, "crypt32.lib")
#pragma comment(lib, "cryptui.lib")
#endif
#endif //_WIN32

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#if defined(_WIN32) && defined(OPENSSL_USE_APPLINK)
#include <openssl/applink.c>
#endif

#include <iostream>
#include <sstream>

#if OPENSSL_VERSION_NUMBER < 0x1010100fL
#error Sorry, OpenSSL versions prior to 1.1.1 are not supported
#elif OPENSSL_VERSION_NUMBER < 0x30000000L
#define SSL_get1_peer_certificate SSL_get_peer_certificate
#endif

#endif

#ifdef CPPHTTPLIB_ZLIB_SUPPORT
#include <zlib.h>
#endif

#ifdef CPPHTTPLIB_BROTLI_SUPPORT
#include <brotli/decode.h>
#include <brotli/encode.h>
#endif

/*
 * Declaration
 */
namespace httplib {

namespace detail {

/*
 * Backport std::make_unique from C++14.
 *
 * NOTE: This code came up with the following stackoverflow post:
 * https://stackoverflow.com/questions/10149840/c-arrays-and-make-unique
 *
 */

template <class T, class... Args>
typename std::enable_if<!std::is_array<T>::value, std::unique_ptr<T>>::type
make_unique(Args &&...args) {
  // Forwarding keeps lvalues as lvalues and rvalues as rvalues, so move-only arguments reach the
  // constructor of T without a copy.
  return std::unique_ptr<T>(new T(std::forward<Args>(args)...));
}

// Array counterpart of the overload above. The two enable_if conditions are exact opposites, so
// for a given T one of them drops out and the call cannot be ambiguous. The argument here is an
// element count and not a constructor argument.
template <class T>
typename std::enable_if<std::is_array<T>::value, std::unique_ptr<T>>::type
make_unique(std::size_t n) {
  // Strips the array part to get the element type, for instance char from char[], because new
  // needs the element type and a run-time count.
  typedef typename std::remove_extent<T>::type RT;
  // Elements are default-initialised, so for types such as char the memory holds indeterminate
  // values until written. std::make_unique would zero them. The unique_ptr of an array type
  // releases the block with delete[].
  return std::unique_ptr<T>(new RT[n]);
}

// Ordering for Headers that ignores letter case, as HTTP header names require. For "Content-Type"
// and "content-type" neither sorts before the other, so the multimap treats them as the same key.
// It also makes Headers a different type from Params, which lets the client overload methods on
// the two.
struct ci {
  bool operator()(const std::string &s1, const std::string &s2) const {
    return std::lexicographical_compare(s1.begin(), s1.end(), s2.begin(),
                                        s2.end(),
                                        [](unsigned char c1, unsigned char c2) {
                                          // The lambda takes unsigned char because tolower is
                                          // undefined for negative values other than EOF, which
                                          // bytes above 127 would give where char is signed. Both
                                          // sides are folded the same way, which keeps the
                                          // ordering consistent.
                                          return ::tolower(c1) < ::tolower(c2);
                                        });
  }
};

} // namespace detail

using Headers = std::multimap<std::string, std::string, detail::ci>;

using Params = std::multimap<std::string, std::string>;
using Match = std::smatch;

using Progress = std::function<bool(uint64_t current, uint64_t total)>;

// Declared ahead so that ResponseHandler can mention it. A reference to an incomplete type is
// enough for the std::function signature.
struct Response;
using ResponseHandler = std::function<bool(const Response &response)>;

// One part of a multipart form with its data held whole in memory. The part name is also the key
// type used in MultipartFormDataMap, a multimap, so several parts may share one name.
struct MultipartFormData {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};
using MultipartFormDataItems = std::vector<MultipartFormData>;
using MultipartFormDataMap = std::multimap<std::string, MultipartFormData>;

// Output end handed to a content provider. The owner fills in the callables, and the provider then
// either calls write directly or streams text into os, which ends up in the same write callable.
// The callables start empty, so they must be assigned before a provider uses them.
class DataSink {
public:
  // Members are constructed in declaration order, so os comes first and receives the address of
  // sb_, which is constructed after it. Output through os has to wait until this constructor has
  // finished.
  DataSink() : os(&sb_), sb_(*this) {}

  // Copies and moves are ruled out because sb_ holds a reference to this very object and os points
  // at sb_. A relocated sink would keep writing through the old one.
  DataSink(const DataSink &) = delete;
  DataSink &operator=(const DataSink &) = delete;
  DataSink(DataSink &&) = delete;
  DataSink &operator=(DataSink &&) = delete;

  // Takes a block of bytes and reports by its bool result whether output may go on, so a provider
  // should look at the result and stop on false.
  std::function<bool(const char *data, size_t data_len)> write;
  // Called by a provider that has no length given in advance, to say that the body is complete.
  // Without it the receiver of the data has no other sign from the provider that nothing more
  // follows.
  std::function<void()> done;
  // Lets a provider ask whether the peer can still take data before it does costly work to produce
  // the next block.
  std::function<bool()> is_writable;
  std::ostream os;

private:
  // Stream buffer without storage of its own: blocks given to os go straight to the owner's write
  // callable, so there is nothing to flush.
  class data_sink_streambuf : public std::streambuf {
  public:
    explicit data_sink_streambuf(DataSink &sink) : sink_(sink) {}

  protected:
    // Reached through the ostream's block insertions. For example os << "abc" arrives here with n
    // equal to 3 and becomes one write call of 3 bytes, so many small insertions mean as many
    // small writes.
    std::streamsize xsputn(const char *s, std::streamsize n) {
      sink_.write(s, static_cast<size_t>(n));
      return n;
    }

  private:
    DataSink &sink_;
  };

  data_sink_streambuf sb_;
};

using ContentProvider =
    std::function<bool(size_t offset, size_t length, DataSink &sink)>;

using ContentProviderWithoutLength =
    std::function<bool(size_t offset, DataSink &sink)>;

using ContentProviderResourceReleaser = std::function<void(bool success)>;

// Streamed counterpart of MultipartFormData: the data comes from a callback instead of a string.
// The provider gets no length, so it must signal the end through the sink.
struct MultipartFormDataProvider {
  std::string name;
  ContentProviderWithoutLength provider;
  std::string filename;
  std::string content_type;
};
using MultipartFormDataProviderItems = std::vector<MultipartFormDataProvider>;

using ContentReceiverWithProgress =
    std::function<bool(const char *data, size_t data_length, uint64_t offset,
                       uint64_t total_length)>;

using ContentReceiver =
    std::function<bool(const char *data, size_t data_length)>;

using MultipartContentHeader =
    std::function<bool(const MultipartFormData &file)>;

// Function object passed to handlers that want to consume the body themselves. It hides how the
// body is read behind two stored callables and picks one by argument count: two arguments for
// multipart data, one for a plain body.
class ContentReader {
public:
  using Reader = std::function<bool(ContentReceiver receiver)>;
  using MultipartReader = std::function<bool(MultipartContentHeader header,
                                             ContentReceiver receiver)>;

  // Both callables are taken by value and moved, so a temporary passed in is not copied again.
  ContentReader(Reader reader, MultipartReader multipart_reader)
      : reader_(std::move(reader)),
        multipart_reader_(std::move(multipart_reader)) {}

  // Multipart form: header is given the description of a part and receiver its bytes. The bool
  // result is the stored reader's own result, so a handler can detect a failed read.
  bool operator()(MultipartContentHeader header,
                  ContentReceiver receiver) const {
    return multipart_reader_(std::move(header), std::move(receiver));
  }

  // Plain form: the body arrives in blocks through receiver, which returns false to stop. Being
  // const, it can be called through the const reference that handlers receive.
  bool operator()(ContentReceiver receiver) const {
    return reader_(std::move(receiver));
  }

  Reader reader_;
  MultipartReader multipart_reader_;
};

using Range = std::pair<ssize_t, ssize_t>;
using Ranges = std::vector<Range>;

// Used by both sides: the server fills it from the wire and the client fills it before sending.
// Some fields matter to just one side, as the groups below show. Headers are looked up without
// regard to case, while params and files use ordinary case-sensitive keys.
struct Request {
  std::string method;
  std::string path;
  Headers headers;
  std::string body;

  std::string remote_addr;
  // -1 marks a port that has not been filled in, since 0 to 65535 is the range of real ports. The
  // same holds for local_port.
  int remote_port = -1;
  std::string local_addr;
  int local_port = -1;

  // for server
  std::string version;
  std::string target;
  // A multimap, so a repeated name such as a=1&a=2 can keep both values; get_param_value selects
  // among them with id.
  Params params;
  MultipartFormDataMap files;
  Ranges ranges;
  // std::smatch holds iterators into the string that was matched instead of copies. Its contents
  // are valid just as long as that string is alive and unchanged, so copy out captures that must
  // live longer.
  Match matches;

  // for client
  ResponseHandler response_handler;
  // Unlike the plain ContentReceiver it also gets the offset and total length, so one callback can
  // both store data and report progress.
  ContentReceiverWithProgress content_receiver;
  // Returns bool, so the callback can ask for a transfer to be abandoned as well as observe it.
  Progress progress;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // Borrowed pointer to the connection's TLS state, null for plain connections. The Request does
  // not free it, so a handler must not keep it beyond the connection.
  const SSL *ssl = nullptr;
#endif

  bool has_header(const std::string &key) const;
  // id selects among headers that repeat the same name, counting from 0, so the default asks for
  // the first.
  std::string get_header_value(const std::string &key, size_t id = 0) const;
  // Typed lookup defined near the end of this header. It passes 0 as the fallback, so with
  // uint64_t an absent header reads as 0.
  template <typename T>
  T get_header_value(const std::string &key, size_t id = 0) const;
  size_t get_header_value_count(const std::string &key) const;
  void set_header(const std::string &key, const std::string &val);

  bool has_param(const std::string &key) const;
  std::string get_param_value(const std::string &key, size_t id = 0) const;
  // Gives the number of values under one name, which bounds the id that get_param_value can
  // usefully take: with a count of 2 the ids are 0 and 1.
  size_t get_param_value_count(const std::string &key) const;

  bool is_multipart_form_data() const;

  bool has_file(const std::string &key) const;
  // Returns the part by value, content included, so calling it repeatedly for a large upload
  // copies the data each time.
  MultipartFormData get_file_value(const std::string &key) const;

  // private members...
  size_t redirect_count_ = CPPHTTPLIB_REDIRECT_MAX_COUNT;
  size_t content_length_ = 0;
  // Source of a streamed request body, as an alternative to body. An empty std::function means
  // that no provider was set.
  ContentProvider content_provider_;
  // Says how the streamed body is framed. Chunked transfer needs no total, so content_length_
  // carries the size just for the other kind.
  bool is_chunked_content_provider_ = false;
  // Counter that starts at 0 for each new request, so authentication attempts are tallied for the
  // request and not for the whole client.
  size_t authorization_count_ = 0;
};

// Reply seen by both sides. The body is either a string or a content provider, and a provider may
// come with a releaser that the destructor runs, which ties the provider's resources to the
// lifetime of this object.
struct Response {
  std::string version;
  // -1 means that no status has been chosen yet, which lets code tell an untouched response from
  // one where a handler set a real code.
  int status = -1;
  std::string reason;
  Headers headers;
  std::string body;
  std::string location; // Redirect location

  bool has_header(const std::string &key) const;
  std::string get_header_value(const std::string &key, size_t id = 0) const;
  template <typename T>
  T get_header_value(const std::string &key, size_t id = 0) const;
  size_t get_header_value_count(const std::string &key) const;
  void set_header(const std::string &key, const std::string &val);

  // The default 302 is a temporary redirect. Pass 301 or 308 when clients may remember the new
  // location.
  void set_redirect(const std::string &url, int status = 302);
  // Takes an explicit length, so the content can include NUL bytes and need not end with one.
  void set_content(const char *s, size_t n, const std::string &content_type);
  void set_content(const std::string &s, const std::string &content_type);

  // Streams a body whose size is known in advance. The releaser defaults to an empty function,
  // which the destructor tests for and skips.
  void set_content_provider(
      size_t length, const std::string &content_type, ContentProvider provider,
      ContentProviderResourceReleaser resource_releaser = nullptr);

  // Streams a body of unknown size without a length to announce, so the provider itself has to say
  // when it has finished.
  void set_content_provider(
      const std::string &content_type, ContentProviderWithoutLength provider,
      ContentProviderResourceReleaser resource_releaser = nullptr);

  // Takes the same arguments as the overload above, so the method name is what selects chunked
  // framing. With chunks the peer can recognise the end of the body without a length and without
  // the connection closing.
  void set_chunked_content_provider(
      const std::string &content_type, ContentProviderWithoutLength provider,
      ContentProviderResourceReleaser resource_releaser = nullptr);

  Response() = default;
  // Memberwise, so the provider and releaser callables are copied along with the headers and the
  // body.
  Response(const Response &) = default;
  Response &operator=(const Response &) = default;
  Response(Response &&) = default;
  Response &operator=(Response &&) = default;
  // Gives the releaser its call when the response goes away, whatever path led there.
  // content_provider_success_ starts as false, so a response dropped before anything marks it
  // successful reports failure, and a releaser can tell a finished transfer from an abandoned one.
  ~Response() {
    if (content_provider_resource_releaser_) {
      content_provider_resource_releaser_(content_provider_success_);
    }
  }

  // private members...
  size_t content_length_ = 0;
  ContentProvider content_provider_;
  ContentProviderResourceReleaser content_provider_resource_releaser_;
  bool is_chunked_content_provider_ = false;
  bool content_provider_success_ = false;
};

// Byte channel that request and response code is written against, so the same code serves plain
// sockets, TLS connections and in-memory buffers. Derived classes supply the raw operations, and
// the non-virtual helpers build on the two-argument write.
class Stream {
public:
  virtual ~Stream() = default;

  virtual bool is_readable() const = 0;
  virtual bool is_writable() const = 0;

  // The signed result leaves room for negative error values beside byte counts. A count can be
  // smaller than size, so callers must use the returned number and not assume a full buffer.
  virtual ssize_t read(char *ptr, size_t size) = 0;
  virtual ssize_t write(const char *ptr, size_t size) = 0;
  virtual void get_remote_ip_and_port(std::string &ip, int &port) const = 0;
  virtual void get_local_ip_and_port(std::string &ip, int &port) const = 0;
  virtual socket_t socket() const = 0;

  template <typename... Args>
  ssize_t write_format(const char *fmt, const Args &...args);
  // The two short overloads are not virtual. A derived class that declares write(const char *,
  // size_t) hides them by C++ name lookup, so call them through a Stream reference.
  ssize_t write(const char *ptr);
  ssize_t write(const std::string &s);
};

// Interface between the server and whatever runs its jobs. A custom queue must provide enqueue and
// shutdown; the virtual destructor allows it to be deleted through this type.
class TaskQueue {
public:
  TaskQueue() = default;
  virtual ~TaskQueue() = default;

  virtual void enqueue(std::function<void()> fn) = 0;
  virtual void shutdown() = 0;

  // Optional hook, empty by default, so queues with no periodic upkeep need not override it.
  virtual void on_idle() {}
};

// Fixed set of threads sharing one job list. enqueue adds a job and wakes one worker; shutdown
// raises a flag, wakes the rest and joins them. The mutex guards both jobs_ and shutdown_, and
// jobs start in the order they were queued.
class ThreadPool : public TaskQueue {
public:
  // Threads start in the constructor body and not in the initialiser list. By then mutex_ and
  // cond_, which are declared after threads_, already exist for the workers to use. With n equal
  // to 0 no thread is made and queued jobs would wait for ever.
  explicit ThreadPool(size_t n) : shutdown_(false) {
    while (n) {
      threads_.emplace_back(worker(*this));
      n--;
    }
  }

  ThreadPool(const ThreadPool &) = delete;
  // Does not join. Destroying a std::thread that is still joinable ends the program through
  // std::terminate, so shutdown must have been called before the pool is destroyed.
  ~ThreadPool() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      // The lock covers just the list update. It is released before the notification, so the woken
      // worker does not at once block on a mutex still held here.
      std::unique_lock<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(fn));
    }

    // One new job needs one worker, so waking a single thread is enough. If all are busy the
    // signal is lost harmlessly, because a worker checks the list before it sleeps.
    cond_.notify_one();
  }

  // Finishes queued work before returning: workers leave when the flag is set and the list is
  // empty, so with three jobs pending those three still run. Call it once, because joining a
  // thread a second time throws, and not from a worker, which would be joining itself.
  void shutdown() override {
    // Stop all worker threads...
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Set under the mutex, so that a worker cannot test the flag, find it false and fall asleep
      // just after the notification has gone out.
      shutdown_ = true;
    }

    // Each sleeping worker has to see the flag. With notify_one the others would stay asleep and
    // the joins below would not return.
    cond_.notify_all();

    // Join...
    for (auto &t : threads_) {
      t.join();
    }
  }

private:
  // Body of a pool thread. std::thread keeps its own copy of this object, but the copy still
  // refers to the one pool, which must outlive the thread.
  struct worker {
    explicit worker(ThreadPool &pool) : pool_(pool) {}

    // Loops over wait, take and run. The mutex is held while waiting and taking, but not while the
    // job runs, so jobs can run in parallel and may themselves enqueue more.
    void operator()() {
      for (;;) {
        // Declared inside the loop, so the job and what it captured are destroyed at the end of
        // each round and not kept while the worker sleeps.
        std::function<void()> fn;
        {
          std::unique_lock<std::mutex> lock(pool_.mutex_);

          // The predicate is checked again after a wake-up, which covers spurious wake-ups and the
          // case where another worker has already taken the job.
          pool_.cond_.wait(
              lock, [&] { return !pool_.jobs_.empty() || pool_.shutdown_; });

          // Testing both conditions is what drains the list at shutdown. With the flag alone, jobs
          // still queued would be dropped.
          if (pool_.shutdown_ && pool_.jobs_.empty()) { break; }

          // The job is moved out before its list entry is removed, since pop_front destroys the
          // entry.
          fn = std::move(pool_.jobs_.front());
          pool_.jobs_.pop_front();
        }

        // Catches an empty std::function queued by mistake in debug builds. With NDEBUG the check
        // is gone, and calling an empty function throws std::bad_function_call.
        assert(true == static_cast<bool>(fn));
        // Nothing here catches exceptions, and one that leaves a thread's top function ends the
        // program, so jobs have to handle their own errors.
        fn();
      }
    }

    ThreadPool &pool_;
  };
  // The worker reads the pool's private list, flag, mutex and condition variable.
  friend struct worker;

  std::vector<std::thread> threads_;
  // A std::list removes its front element in constant time without shifting the remaining jobs.
  std::list<std::function<void()>> jobs_;

  bool shutdown_;

  std::condition_variable cond_;
  std::mutex mutex_;
};

using Logger = std::function<void(const Request &, const Response &)>;

using SocketOptions = std::function<void(socket_t sock)>;

// Declared early because Server names it as the initial value of socket_options_; the definition
// comes further down.
void default_socket_options(socket_t sock);

// HTTP server. Configure it with handlers, mount points and limits, then either call listen or
// split the job into a bind call followed by listen_after_bind. The setters return the server
// itself so they can be chained. SSLServer changes how a connection is treated by overriding
// process_and_close_socket.
class Server {
public:
  using Handler = std::function<void(const Request &, Response &)>;

  using ExceptionHandler =
      std::function<void(const Request &, Response &, std::exception_ptr ep)>;

  // Lets a callback say whether it has dealt with the request. Handler returns void and cannot
  // express that, so the pre-routing hook takes the HandlerWithResponse type.
  enum class HandlerResponse {
    Handled,
    Unhandled,
  };
  using HandlerWithResponse =
      std::function<HandlerResponse(const Request &, Response &)>;

  using HandlerWithContentReader = std::function<void(
      const Request &, Response &, const ContentReader &content_reader)>;

  using Expect100ContinueHandler =
      std::function<int(const Request &, Response &)>;

  Server();

  virtual ~Server();

  virtual bool is_valid() const;

  // Routes are kept as std::regex objects, so the pattern follows regular expression rules: a dot
  // matches any character unless escaped, and parentheses create captures.
  Server &Get(const std::string &pattern, Handler handler);
  Server &Post(const std::string &pattern, Handler handler);
  // Overload for handlers that read the body themselves. The compiler separates it from the one
  // above by parameter count: a lambda with two parameters fits Handler and one with three fits
  // this type.
  Server &Post(const std::string &pattern, HandlerWithContentReader handler);
  Server &Put(const std::string &pattern, Handler handler);
  Server &Put(const std::string &pattern, HandlerWithContentReader handler);
  Server &Patch(const std::string &pattern, Handler handler);
  Server &Patch(const std::string &pattern, HandlerWithContentReader handler);
  Server &Delete(const std::string &pattern, Handler handler);
  Server &Delete(const std::string &pattern, HandlerWithContentReader handler);
  Server &Options(const std::string &pattern, Handler handler);

  // The empty default for mount_point allows a single directory to be named without choosing a URL
  // prefix.
  bool set_base_dir(const std::string &dir,
                    const std::string &mount_point = std::string());
  // The headers given here are stored with the mount point in MountPointEntry, so different
  // directories can carry different ones.
  bool set_mount_point(const std::string &mount_point, const std::string &dir,
                       Headers headers = Headers());
  bool remove_mount_point(const std::string &mount_point);
  Server &set_file_extension_and_mimetype_mapping(const std::string &ext,
                                                  const std::string &mime);
  Server &set_file_request_handler(Handler handler);

  Server &set_error_handler(HandlerWithResponse handler);
  // A callable that returns nothing converts to this Handler form alone, because the other
  // overload needs a HandlerResponse result.
  Server &set_error_handler(Handler handler);
  Server &set_exception_handler(ExceptionHandler handler);
  Server &set_pre_routing_handler(HandlerWithResponse handler);
  Server &set_post_routing_handler(Handler handler);

  Server &set_expect_100_continue_handler(Expect100ContinueHandler handler);
  Server &set_logger(Logger logger);

  Server &set_address_family(int family);
  Server &set_tcp_nodelay(bool on);
  Server &set_socket_options(SocketOptions socket_options);

  Server &set_default_headers(Headers headers);

  Server &set_keep_alive_max_count(size_t count);
  Server &set_keep_alive_timeout(time_t sec);

  // Seconds and microseconds are two parts of one timeout: 1.5 seconds is written as (1, 500000).
  // The template overload below does this split for std::chrono values.
  Server &set_read_timeout(time_t sec, time_t usec = 0);
  template <class Rep, class Period>
  Server &set_read_timeout(const std::chrono::duration<Rep, Period> &duration);

  Server &set_write_timeout(time_t sec, time_t usec = 0);
  template <class Rep, class Period>
  Server &set_write_timeout(const std::chrono::duration<Rep, Period> &duration);

  Server &set_idle_interval(time_t sec, time_t usec = 0);
  template <class Rep, class Period>
  Server &set_idle_interval(const std::chrono::duration<Rep, Period> &duration);

  Server &set_payload_max_length(size_t length);

  bool bind_to_port(const std::string &host, int port, int socket_flags = 0);
  // Returns an int, unlike bind_to_port, because the caller needs to learn which port was picked.
  int bind_to_any_port(const std::string &host, int socket_flags = 0);
  // Second half of the split start: a bind call must come first. Splitting lets the caller publish
  // the port before serving begins.
  bool listen_after_bind();

  bool listen(const std::string &host, int port, int socket_flags = 0);

  // Const and backed by an atomic flag, so another thread can poll it while the server is
  // listening.
  bool is_running() const;
  void stop();

  // Replaceable factory for the queue that runs connections. It returns a raw TaskQueue pointer,
  // so it should create a new queue on each call and not hand out one that something else owns.
  std::function<TaskQueue *(void)> new_task_queue;

protected:
  // Handles one request on an open connection. connection_closed is an output, and setup_request
  // receives the Request by non-const reference so that a caller can add details of its own, such
  // as the TLS handle.
  bool process_request(Stream &strm, bool close_connection,
                       bool &connection_closed,
                       const std::function<void(Request &)> &setup_request);

  // Atomic so that it can be read and replaced from different threads without a data race. It has
  // no initialiser here, unlike the settings that follow, so the constructor has to give it a
  // value.
  std::atomic<socket_t> svr_sock_;
  size_t keep_alive_max_count_ = CPPHTTPLIB_KEEPALIVE_MAX_COUNT;
  time_t keep_alive_timeout_sec_ = CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND;
  time_t read_timeout_sec_ = CPPHTTPLIB_READ_TIMEOUT_SECOND;
  time_t read_timeout_usec_ = CPPHTTPLIB_READ_TIMEOUT_USECOND;
  time_t write_timeout_sec_ = CPPHTTPLIB_WRITE_TIMEOUT_SECOND;
  time_t write_timeout_usec_ = CPPHTTPLIB_WRITE_TIMEOUT_USECOND;
  time_t idle_interval_sec_ = CPPHTTPLIB_IDLE_INTERVAL_SECOND;
  time_t idle_interval_usec_ = CPPHTTPLIB_IDLE_INTERVAL_USECOND;
  size_t payload_max_length_ = CPPHTTPLIB_PAYLOAD_MAX_LENGTH;

private:
  using Handlers = std::vector<std::pair<std::regex, Handler>>;
  using HandlersForContentReader =
      std::vector<std::pair<std::regex, HandlerWithContentReader>>;

  socket_t create_server_socket(const std::string &host, int port,
                                int socket_flags,
                                SocketOptions socket_options) const;
  int bind_internal(const std::string &host, int port, int socket_flags);
  bool listen_internal();

  bool routing(Request &req, Response &res, Stream &strm);
  // head defaults to false; passing true marks a HEAD request, whose response has headers but no
  // body.
  bool handle_file_request(const Request &req, Response &res,
                           bool head = false);
  bool dispatch_request(Request &req, Response &res, const Handlers &handlers);
  bool
  dispatch_request_for_content_reader(Request &req, Response &res,
                                      ContentReader content_reader,
                                      const HandlersForContentReader &handlers);

  bool parse_request_line(const char *s, Request &req);
  // The response is changeable while content_type and boundary are output strings, so this step
  // must come before the headers and body that depend on them are written.
  void apply_ranges(const Request &req, Response &res,
                    std::string &content_type, std::string &boundary);
  bool write_response(Stream &strm, bool close_connection, const Request &req,
                      Response &res);
  bool write_response_with_content(Stream &strm, bool close_connection,
                                   const Request &req, Response &res);
  // need_apply_ranges is what separates the two wrappers above, which share this one
  // implementation.
  bool write_response_core(Stream &strm, bool close_connection,
                           const Request &req, Response &res,
                           bool need_apply_ranges);
  bool write_content_with_provider(Stream &strm, const Request &req,
                                   Response &res, const std::string &boundary,
                                   const std::string &content_type);
  bool read_content(Stream &strm, Request &req, Response &res);
  bool
  read_content_with_content_receiver(Stream &strm, Request &req, Response &res,
                                     ContentReceiver receiver,
                                     MultipartContentHeader multipart_header,
                                     ContentReceiver multipart_receiver);
  bool read_content_core(Stream &strm, Request &req, Response &res,
                         ContentReceiver receiver,
                         MultipartContentHeader mulitpart_header,
                         ContentReceiver multipart_receiver);

  // Private yet virtual: SSLServer can replace it although it cannot call it. As the name and
  // parameter say, the socket is handed over, so a replacement takes on closing it too.
  virtual bool process_and_close_socket(socket_t sock);

  // Ties a URL prefix to a directory and to extra headers for files served from it.
  struct MountPointEntry {
    std::string mount_point;
    std::string base_dir;
    Headers headers;
  };
  // A vector and not a map, so entries keep the order in which they were added.
  std::vector<MountPointEntry> base_dirs_;

  std::atomic<bool> is_running_;
  std::map<std::string, std::string> file_extension_and_mimetype_map_;
  Handler file_request_handler_;
  // Handlers is a vector of regex and callback pairs. Patterns cannot be looked up by key, so they
  // have to be tried one after another, and registration order decides between overlapping ones.
  Handlers get_handlers_;
  Handlers post_handlers_;
  // Kept apart from post_handlers_ because these callbacks take a ContentReader and so must run
  // before the body has been read.
  HandlersForContentReader post_handlers_for_content_reader_;
  Handlers put_handlers_;
  HandlersForContentReader put_handlers_for_content_reader_;
  Handlers patch_handlers_;
  HandlersForContentReader patch_handlers_for_content_reader_;
  Handlers delete_handlers_;
  HandlersForContentReader delete_handlers_for_content_reader_;
  Handlers options_handlers_;
  HandlerWithResponse error_handler_;
  ExceptionHandler exception_handler_;
  HandlerWithResponse pre_routing_handler_;
  Handler post_routing_handler_;
  Logger logger_;
  Expect100ContinueHandler expect_100_continue_handler_;

  // AF_UNSPEC leaves the choice between IPv4 and IPv6 to address resolution.
  int address_family_ = AF_UNSPEC;
  bool tcp_nodelay_ = CPPHTTPLIB_TCP_NODELAY;
  // The server starts with address reuse enabled through this function, whereas ClientImpl starts
  // with no callback. A custom callback replaces it, so call default_socket_options from it to
  // keep the reuse options.
  SocketOptions socket_options_ = default_socket_options;

  Headers default_headers_;
};

// Reason a client call failed. Values run upwards from 0, so inserting a name in the middle shifts
// the numbers that operator<< prints. A new name also needs a case in to_string.
enum class Error {
  Success = 0,
  Unknown,
  Connection,
  BindIPAddress,
  Read,
  Write,
  ExceedRedirectCount,
  Canceled,
  SSLConnection,
  SSLLoadingCerts,
  SSLServerVerification,
  UnsupportedMultipartBoundaryChars,
  Compression,
  ConnectionTimeout,
};

std::string to_string(const Error error);

std::ostream &operator<<(std::ostream &os, const Error &obj);

// Outcome of a client call: a Response when one was received, otherwise null plus an Error. It can
// be moved but not copied, because the response sits in a unique_ptr. Having a response means that
// the exchange worked, not that its status was 200.
class Result {
public:
  // Takes over both the response and the request headers by moving, so the caller's objects should
  // not be used afterwards.
  Result(std::unique_ptr<Response> &&res, Error err,
         Headers &&request_headers = Headers{})
      : res_(std::move(res)), err_(err),
        request_headers_(std::move(request_headers)) {}
  // Response
  operator bool() const { return res_ != nullptr; }
  bool operator==(std::nullptr_t) const { return res_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return res_ != nullptr; }
  // Dereferences without a check, as does operator*. Test the Result first, because after a
  // failure there is no Response behind the pointer.
  const Response &value() const { return *res_; }
  Response &value() { return *res_; }
  const Response &operator*() const { return *res_; }
  Response &operator*() { return *res_; }
  // Hands out the raw pointer, which is null after a failure, so res->status is valid just after
  // the Result has tested true.
  const Response *operator->() const { return res_.get(); }
  Response *operator->() { return res_.get(); }

  // Error
  Error error() const { return err_; }

  // Request Headers
  bool has_request_header(const std::string &key) const;
  std::string get_request_header_value(const std::string &key,
                                       size_t id = 0) const;
  template <typename T>
  T get_request_header_value(const std::string &key, size_t id = 0) const;
  size_t get_request_header_value_count(const std::string &key) const;

private:
  std::unique_ptr<Response> res_;
  Error err_;
  Headers request_headers_;
};

// Working half of the client. It keeps one current socket and the settings for its requests.
// SSLClient overrides connecting, shutting down and processing the socket, while the request logic
// runs on a Stream and does not depend on which class made it. request_mutex_ and socket_mutex_
// guard the shared state.
class ClientImpl {
public:
  explicit ClientImpl(const std::string &host);

  explicit ClientImpl(const std::string &host, int port);

  explicit ClientImpl(const std::string &host, int port,
                      const std::string &client_cert_path,
                      const std::string &client_key_path);

  // Virtual because Client holds its implementation as a ClientImpl pointer that may refer to an
  // SSLClient.
  virtual ~ClientImpl();

  virtual bool is_valid() const;

  Result Get(const std::string &path);
  Result Get(const std::string &path, const Headers &headers);
  Result Get(const std::string &path, Progress progress);
  Result Get(const std::string &path, const Headers &headers,
             Progress progress);
  // Progress and ContentReceiver differ in their parameters, which is how the compiler chooses for
  // a lambda. One written with auto parameters fits both and makes the call ambiguous, so spell
  // out const char * and size_t.
  Result Get(const std::string &path, ContentReceiver content_receiver);
  Result Get(const std::string &path, const Headers &headers,
             ContentReceiver content_receiver);
  Result Get(const std::string &path, ContentReceiver content_receiver,
             Progress progress);
  Result Get(const std::string &path, const Headers &headers,
             ContentReceiver content_receiver, Progress progress);
  // response_handler sees the response without needing the body, and its bool result lets the
  // caller decline the transfer before content_receiver takes the data.
  Result Get(const std::string &path, ResponseHandler response_handler,
             ContentReceiver content_receiver);
  Result Get(const std::string &path, const Headers &headers,
             ResponseHandler response_handler,
             ContentReceiver content_receiver);
  Result Get(const std::string &path, ResponseHandler response_handler,
             ContentReceiver content_receiver, Progress progress);
  Result Get(const std::string &path, const Headers &headers,
             ResponseHandler response_handler, ContentReceiver content_receiver,
             Progress progress);

  // params is separate from the path, and headers is required here, so pass an empty Headers when
  // there are none.
  Result Get(const std::string &path, const Params &params,
             const Headers &headers, Progress progress = nullptr);
  Result Get(const std::string &path, const Params &params,
             const Headers &headers, ContentReceiver content_receiver,
             Progress progress = nullptr);
  Result Get(const std::string &path, const Params &params,
             const Headers &headers, ResponseHandler response_handler,
             ContentReceiver content_receiver, Progress progress = nullptr);

  Result Head(const std::string &path);
  Result Head(const std::string &path, const Headers &headers);

  Result Post(const std::string &path);
  Result Post(const std::string &path, const Headers &headers);
  // The length is explicit, so the body may be binary data with NUL bytes. The std::string
  // overloads below take the size from the string.
  Result Post(const std::string &path, const char *body, size_t content_length,
              const std::string &content_type);
  Result Post(const std::string &path, const Headers &headers, const char *body,
              size_t content_length, const std::string &content_type);
  Result Post(const std::string &path, const std::string &body,
              const std::string &content_type);
  Result Post(const std::string &path, const Headers &headers,
              const std::string &body, const std::string &content_type);
  // For a streamed body of known size. The provider gets an offset and a length and writes that
  // part to the sink, so the whole body need not be in memory.
  Result Post(const std::string &path, size_t content_length,
              ContentProvider content_provider,
              const std::string &content_type);
  // For a streamed body of unknown size; the provider calls done on the sink when it has finished.
  Result Post(const std::string &path,
              ContentProviderWithoutLength content_provider,
              const std::string &content_type);
  Result Post(const std::string &path, const Headers &headers,
              size_t content_length, ContentProvider content_provider,
              const std::string &content_type);
  Result Post(const std::string &path, const Headers &headers,
              ContentProviderWithoutLength content_provider,
              const std::string &content_type);
  // Params and Headers are distinct types because Headers uses a different comparator. That is
  // what lets this overload stand beside Post(path, headers), but a bare braced list can match
  // more than one of them, so name the type.
  Result Post(const std::string &path, const Params &params);
  Result Post(const std::string &path, const Headers &headers,
              const Params &params);
  Result Post(const std::string &path, const MultipartFormDataItems &items);
  Result Post(const std::string &path, const Headers &headers,
              const MultipartFormDataItems &items);
  // Lets the caller choose the part separator. It must not occur inside the data, and
  // Error::UnsupportedMultipartBoundaryChars exists for one with characters that are not allowed.
  Result Post(const std::string &path, const Headers &headers,
              const MultipartFormDataItems &items, const std::string &boundary);
  // Mixes parts held in memory with parts produced by callbacks, so a large file can be streamed
  // beside small fields.
  Result Post(const std::string &path, const Headers &headers,
              const MultipartFormDataItems &items,
              const MultipartFormDataProviderItems &provider_items);

  Result Put(const std::string &path);
  Result Put(const std::string &path, const char *body, size_t content_length,
             const std::string &content_type);
  Result Put(const std::string &path, const Headers &headers, const char *body,
             size_t content_length, const std::string &content_type);
  Result Put(const std::string &path, const std::string &body,
             const std::string &content_type);
  // Put has no overload with headers alone, unlike Post. To send headers without content, use this
  // one with an empty body.
  Result Put(const std::string &path, const Headers &headers,
             const std::string &body, const std::string &content_type);
  Result Put(const std::string &path, size_t content_length,
             ContentProvider content_provider, const std::string &content_type);
  Result Put(const std::string &path,
             ContentProviderWithoutLength content_provider,
             const std::string &content_type);
  Result Put(const std::string &path, const Headers &headers,
             size_t content_length, ContentProvider content_provider,
             const std::string &content_type);
  Result Put(const std::string &path, const Headers &headers,
             ContentProviderWithoutLength content_provider,
             const std::string &content_type);
  Result Put(const std::string &path, const Params &params);
  Result Put(const std::string &path, const Headers &headers,
             const Params &params);
  Result Put(const std::string &path, const MultipartFormDataItems &items);
  Result Put(const std::string &path, const Headers &headers,
             const MultipartFormDataItems &items);
  Result Put(const std::string &path, const Headers &headers,
             const MultipartFormDataItems &items, const std::string &boundary);
  Result Put(const std::string &path, const Headers &headers,
             const MultipartFormDataItems &items,
             const MultipartFormDataProviderItems &provider_items);

  // Patch offers raw and streamed bodies but no Params or multipart overloads, so such bodies have
  // to be encoded by the caller.
  Result Patch(const std::string &path);
  Result Patch(const std::string &path, const char *body, size_t content_length,
               const std::string &content_type);
  Result Patch(const std::string &path, const Headers &headers,
               const char *body, size_t content_length,
               const std::string &content_type);
  Result Patch(const std::string &path, const std::string &body,
               const std::string &content_type);
  Result Patch(const std::string &path, const Headers &headers,
               const std::string &body, const std::string &content_type);
  Result Patch(const std::string &path, size_t content_length,
               ContentProvider content_provider,
               const std::string &content_type);
  Result Patch(const std::string &path,
               ContentProviderWithoutLength content_provider,
               const std::string &content_type);
  Result Patch(const std::string &path, const Headers &headers,
               size_t content_length, ContentProvider content_provider,
               const std::string &content_type);
  Result Patch(const std::string &path, const Headers &headers,
               ContentProviderWithoutLength content_provider,
               const std::string &content_type);

  Result Delete(const std::string &path);
  Result Delete(const std::string &path, const Headers &headers);
  // Delete may carry a body, though just from memory; it has no content provider overloads.
  Result Delete(const std::string &path, const char *body,
                size_t content_length, const std::string &content_type);
  Result Delete(const std::string &path, const Headers &headers,
                const char *body, size_t content_length,
                const std::string &content_type);
  Result Delete(const std::string &path, const std::string &body,
                const std::string &content_type);
  Result Delete(const std::string &path, const Headers &headers,
                const std::string &body, const std::string &content_type);

  Result Options(const std::string &path);
  Result Options(const std::string &path, const Headers &headers);

  // Lower-level form: the request can be modified while it is sent, and the outcome comes back
  // through res and error. The overload below takes a const request and packs the outcome in a
  // Result.
  bool send(Request &req, Response &res, Error &error);
  Result send(const Request &req);

  size_t is_socket_open() const;

  // Exposes the raw descriptor for use with system calls. The client still owns it, so the caller
  // must not close it.
  socket_t socket() const;

  void stop();

  // Maps host names to IP addresses, so a connection can go to a chosen address while the request
  // keeps its host name.
  void set_hostname_addr_map(std::map<std::string, std::string> addr_map);

  void set_default_headers(Headers headers);

  void set_address_family(int family);
  void set_tcp_nodelay(bool on);
  void set_socket_options(SocketOptions socket_options);

  // Sets both parts at once, and usec defaults to 0, so calling it with seconds alone clears an
  // earlier microsecond value.
  void set_connection_timeout(time_t sec, time_t usec = 0);
  template <class Rep, class Period>
  void
  set_connection_timeout(const std::chrono::duration<Rep, Period> &duration);

  void set_read_timeout(time_t sec, time_t usec = 0);
  template <class Rep, class Period>
  void set_read_timeout(const std::chrono::duration<Rep, Period> &duration);

  void set_write_timeout(time_t sec, time_t usec = 0);
  template <class Rep, class Period>
  void set_write_timeout(const std::chrono::duration<Rep, Period> &duration);

  void set_basic_auth(const std::string &username, const std::string &password);
  void set_bearer_token_auth(const std::string &token);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  void set_digest_auth(const std::string &username,
                       const std::string &password);
#endif

  void set_keep_alive(bool on);
  void set_follow_location(bool on);

  void set_url_encode(bool on);

  void set_compress(bool on);

  void set_decompress(bool on);

  void set_interface(const std::string &intf);

  void set_proxy(const std::string &host, int port);
  void set_proxy_basic_auth(const std::string &username,
                            const std::string &password);
  void set_proxy_bearer_token_auth(const std::string &token);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  void set_proxy_digest_auth(const std::string &username,
                             const std::string &password);
#endif

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  void set_ca_cert_path(const std::string &ca_cert_file_path,
                        const std::string &ca_cert_dir_path = std::string());
  // A raw pointer to an OpenSSL store, for certificates that are already in memory and not in
  // files.
  void set_ca_cert_store(X509_STORE *ca_cert_store);
#endif

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // Verification is on by default. Turning it off keeps the encryption but accepts a server
  // without proof of its identity.
  void enable_server_certificate_verification(bool enabled);
#endif

  void set_logger(Logger logger);

protected:
  // Plain pair of handles with no destructor, so destroying or overwriting one closes nothing. It
  // has to go through the shutdown and close methods below.
  struct Socket {
    socket_t sock = INVALID_SOCKET;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    // Null for a plain connection. It sits beside the descriptor so that both parts of a TLS
    // connection travel together.
    SSL *ssl = nullptr;
#endif

    bool is_open() const { return sock != INVALID_SOCKET; }
  };

  // Takes the request as an rvalue, so its contents, headers included, may be moved out and must
  // not be used by the caller later.
  Result send_(Request &&req);

  // Fills in socket and reports the reason for a failure through error. Overridden by SSLClient,
  // which needs further steps for TLS.
  virtual bool create_and_connect_socket(Socket &socket, Error &error);

  // All of:
  //   shutdown_ssl
  //   shutdown_socket
  //   close_socket
  // should ONLY be called when socket_mutex_ is locked.
  // Also, shutdown_ssl and close_socket should also NOT be called concurrently
  // with a DIFFERENT thread sending requests using that socket.
  virtual void shutdown_ssl(Socket &socket, bool shutdown_gracefully);
  void shutdown_socket(Socket &socket);
  void close_socket(Socket &socket);

  bool process_request(Stream &strm, Request &req, Response &res,
                       bool close_connection, Error &error);

  bool write_content_with_provider(Stream &strm, const Request &req,
                                   Error &error);

  void copy_settings(const ClientImpl &rhs);

  // Socket endoint information
  const std::string host_;
  // host_, port_ and host_and_port_ are const, so they can be read without a lock. Talking to a
  // different host takes another client object.
  const int port_;
  const std::string host_and_port_;

  // Current open socket
  Socket socket_;
  // Mutable so that const methods can lock it too.
  mutable std::mutex socket_mutex_;
  // Recursive, so a thread that already holds it can take it again, for instance when one request
  // leads to another on the same client. A plain std::mutex would deadlock there.
  std::recursive_mutex request_mutex_;

  // These are all protected under socket_mutex
  size_t socket_requests_in_flight_ = 0;
  // A default-constructed id equals that of no running thread, so it serves as the value for no
  // owner.
  std::thread::id socket_requests_are_from_thread_ = std::thread::id();
  // Lets one thread ask for the socket to be closed while another is still using it. The closing
  // is then left to the end of the request, in keeping with the rule above about close_socket.
  bool socket_should_be_closed_when_request_is_done_ = false;

  // Hostname-IP map
  std::map<std::string, std::string> addr_map_;

  // Default headers
  Headers default_headers_;

  // Settings
  std::string client_cert_path_;
  std::string client_key_path_;

  time_t connection_timeout_sec_ = CPPHTTPLIB_CONNECTION_TIMEOUT_SECOND;
  time_t connection_timeout_usec_ = CPPHTTPLIB_CONNECTION_TIMEOUT_USECOND;
  time_t read_timeout_sec_ = CPPHTTPLIB_READ_TIMEOUT_SECOND;
  time_t read_timeout_usec_ = CPPHTTPLIB_READ_TIMEOUT_USECOND;
  time_t write_timeout_sec_ = CPPHTTPLIB_WRITE_TIMEOUT_SECOND;
  time_t write_timeout_usec_ = CPPHTTPLIB_WRITE_TIMEOUT_USECOND;

  std::string basic_auth_username_;
  std::string basic_auth_password_;
  std::string bearer_token_auth_token_;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  std::string digest_auth_username_;
  std::string digest_auth_password_;
#endif

  bool keep_alive_ = false;
  bool follow_location_ = false;

  bool url_encode_ = true;

  int address_family_ = AF_UNSPEC;
  bool tcp_nodelay_ = CPPHTTPLIB_TCP_NODELAY;
  // Empty, unlike in Server, because outgoing sockets do not normally need the address reuse
  // options.
  SocketOptions socket_options_ = nullptr;

  bool compress_ = false;
  bool decompress_ = true;

  std::string interface_;

  std::string proxy_host_;
  // -1 means that no proxy port has been set.
  int proxy_port_ = -1;

  std::string proxy_basic_auth_username_;
  std::string proxy_basic_auth_password_;
  std::string proxy_bearer_token_auth_token_;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  std::string proxy_digest_auth_username_;
  std::string proxy_digest_auth_password_;
#endif

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  std::string ca_cert_file_path_;
  std::string ca_cert_dir_path_;

  // Null until a store is supplied, in which case the file and directory paths above are the other
  // way to name certificates.
  X509_STORE *ca_cert_store_ = nullptr;
#endif

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  bool server_certificate_verification_ = true;
#endif

  Logger logger_;

private:
  socket_t create_client_socket(Error &error) const;
  bool read_response_line(Stream &strm, const Request &req, Response &res);
  bool write_request(Stream &strm, Request &req, bool close_connection,
                     Error &error);
  bool redirect(Request &req, Response &res, Error &error);
  bool handle_request(Stream &strm, Request &req, Response &res,
                      bool close_connection, Error &error);
  // The body has three possible sources: a pointer with a length, a provider with a length, or a
  // provider without one. It returns just the response and leaves the reason for a failure in
  // error.
  std::unique_ptr<Response> send_with_content_provider(
      Request &req, const char *body, size_t content_length,
      ContentProvider content_provider,
      ContentProviderWithoutLength content_provider_without_length,
      const std::string &content_type, Error &error);
  // Convenience form that takes the parts of a request and returns a Result. The same three body
  // sources apply, so a caller passes nullptr for the ones it does not use.
  Result send_with_content_provider(
      const std::string &method, const std::string &path,
      const Headers &headers, const char *body, size_t content_length,
      ContentProvider content_provider,
      ContentProviderWithoutLength content_provider_without_length,
      const std::string &content_type);
  // Folds in-memory parts and callback parts into a single provider. The total size cannot be
  // known when parts come from callbacks, hence the type without a length.
  ContentProviderWithoutLength get_multipart_content_provider(
      const std::string &boundary, const MultipartFormDataItems &items,
      const MultipartFormDataProviderItems &provider_items);

  std::string adjust_host_string(const std::string &host) const;

  // Presents the connection as a Stream to the callback. This is the point where plain and TLS
  // connections diverge, so the callback's request code can stay the same for both.
  virtual bool process_socket(const Socket &socket,
                              std::function<bool(Stream &strm)> callback);
  virtual bool is_ssl() const;
};

// Public face of the client: it owns a ClientImpl and repeats its interface, so that one type can
// cover http and https. The calls are made on the object in cli_, and a change to the interface of
// ClientImpl usually needs the same change here.
class Client {
public:
  // Universal interface
  explicit Client(const std::string &scheme_host_port);

  // Client certificate and key as file paths, for servers that ask the client to identify itself.
  explicit Client(const std::string &scheme_host_port,
                  const std::string &client_cert_path,
                  const std::string &client_key_path);

  // HTTP only interface
  explicit Client(const std::string &host, int port);

  explicit Client(const std::string &host, int port,
                  const std::string &client_cert_path,
                  const std::string &client_key_path);

  // Declaring the move constructor removes copying and assignment. A moved-from Client has a null
  // cli_, so its request and setting methods must not be called.
  Client(Client &&) = default;

  ~Client();

  bool is_valid() const;

  Result Get(const std::string &path);
  Result Get(const std::string &path, const Headers &headers);
  Result Get(const std::string &path, Progress progress);
  Result Get(const std::string &path, const Headers &headers,
             Progress progress);
  Result Get(const std::string &path, ContentReceiver content_receiver);
  Result Get(const std::string &path, const Headers &headers,
             ContentReceiver content_receiver);
  Result Get(const std::string &path, ContentReceiver content_receiver,
             Progress progress);
  Result Get(const std::string &path, const Headers &headers,
             ContentReceiver content_receiver, Progress progress);
  Result Get(const std::string &path, ResponseHandler response_handler,
             ContentReceiver content_receiver);
  Result Get(const std::string &path, const Headers &headers,
             ResponseHandler response_handler,
             ContentReceiver content_receiver);
  Result Get(const std::string &path, const Headers &headers,
             ResponseHandler response_handler, ContentReceiver content_receiver,
             Progress progress);
  Result Get(const std::string &path, ResponseHandler response_handler,
             ContentReceiver content_receiver, Progress progress);

  Result Get(const std::string &path, const Params &params,
             const Headers &headers, Progress progress = nullptr);
  Result Get(const std::string &path, const Params &params,
             const Headers &headers, ContentReceiver content_receiver,
             Progress progress = nullptr);
  Result Get(const std::string &path, const Params &params,
             const Headers &headers, ResponseHandler response_handler,
             ContentReceiver content_receiver, Progress progress = nullptr);

  Result Head(const std::string &path);
  Result Head(const std::string &path, const Headers &headers);

  Result Post(const std::string &path);
  Result Post(const std::string &path, const Headers &headers);
  Result Post(const std::string &path, const char *body, size_t content_length,
              const std::string &content_type);
  Result Post(const std::string &path, const Headers &headers, const char *body,
              size_t content_length, const std::string &content_type);
  Result Post(const std::string &path, const std::string &body,
              const std::string &content_type);
  Result Post(const std::string &path, const Headers &headers,
              const std::string &body, const std::string &content_type);
  Result Post(const std::string &path, size_t content_length,
              ContentProvider content_provider,
              const std::string &content_type);
  Result Post(const std::string &path,
              ContentProviderWithoutLength content_provider,
              const std::string &content_type);
  Result Post(const std::string &path, const Headers &headers,
              size_t content_length, ContentProvider content_provider,
              const std::string &content_type);
  Result Post(const std::string &path, const Headers &headers,
              ContentProviderWithoutLength content_provider,
              const std::string &content_type);
  Result Post(const std::string &path, const Params &params);
  Result Post(const std::string &path, const Headers &headers,
              const Params &params);
  Result Post(const std::string &path, const MultipartFormDataItems &items);
  Result Post(const std::string &path, const Headers &headers,
              const MultipartFormDataItems &items);
  Result Post(const std::string &path, const Headers &headers,
              const MultipartFormDataItems &items, const std::string &boundary);
  Result Post(const std::string &path, const Headers &headers,
              const MultipartFormDataItems &items,
              const MultipartFormDataProviderItems &provider_items);

  Result Put(const std::string &path);
  Result Put(const std::string &path, const char *body, size_t content_length,
             const std::string &content_type);
  Result Put(const std::string &path, const Headers &headers, const char *body,
             size_t content_length, const std::string &content_type);
  Result Put(const std::string &path, const std::string &body,
             const std::string &content_type);
  Result Put(const std::string &path, const Headers &headers,
             const std::string &body, const std::string &content_type);
  Result Put(const std::string &path, size_t content_length,
             ContentProvider content_provider, const std::string &content_type);
  Result Put(const std::string &path,
             ContentProviderWithoutLength content_provider,
             const std::string &content_type);
  Result Put(const std::string &path, const Headers &headers,
             size_t content_length, ContentProvider content_provider,
             const std::string &content_type);
  Result Put(const std::string &path, const Headers &headers,
             ContentProviderWithoutLength content_provider,
             const std::string &content_type);
  Result Put(const std::string &path, const Params &params);
  Result Put(const std::string &path, const Headers &headers,
             const Params &params);
  Result Put(const std::string &path, const MultipartFormDataItems &items);
  Result Put(const std::string &path, const Headers &headers,
             const MultipartFormDataItems &items);
  Result Put(const std::string &path, const Headers &headers,
             const MultipartFormDataItems &items, const std::string &boundary);
  Result Put(const std::string &path, const Headers &headers,
             const MultipartFormDataItems &items,
             const MultipartFormDataProviderItems &provider_items);

  Result Patch(const std::string &path);
  Result Patch(const std::string &path, const char *body, size_t content_length,
               const std::string &content_type);
  Result Patch(const std::string &path, const Headers &headers,
               const char *body, size_t content_length,
               const std::string &content_type);
  Result Patch(const std::string &path, const std::string &body,
               const std::string &content_type);
  Result Patch(const std::string &path, const Headers &headers,
               const std::string &body, const std::string &content_type);
  Result Patch(const std::string &path, size_t content_length,
               ContentProvider content_provider,
               const std::string &content_type);
  Result Patch(const std::string &path,
               ContentProviderWithoutLength content_provider,
               const std::string &content_type);
  Result Patch(const std::string &path, const Headers &headers,
               size_t content_length, ContentProvider content_provider,
               const std::string &content_type);
  Result Patch(const std::string &path, const Headers &headers,
               ContentProviderWithoutLength content_provider,
               const std::string &content_type);

  Result Delete(const std::string &path);
  Result Delete(const std::string &path, const Headers &headers);
  Result Delete(const std::string &path, const char *body,
                size_t content_length, const std::string &content_type);
  Result Delete(const std::string &path, const Headers &headers,
                const char *body, size_t content_length,
                const std::string &content_type);
  Result Delete(const std::string &path, const std::string &body,
                const std::string &content_type);
  Result Delete(const std::string &path, const Headers &headers,
                const std::string &body, const std::string &content_type);

  Result Options(const std::string &path);
  Result Options(const std::string &path, const Headers &headers);

  // The request is taken by non-const reference and may come back changed. Use the overload below
  // to keep the original as it is.
  bool send(Request &req, Response &res, Error &error);
  Result send(const Request &req);

  size_t is_socket_open() const;

  socket_t socket() const;

  void stop();

  void set_hostname_addr_map(std::map<std::string, std::string> addr_map);

  void set_default_headers(Headers headers);

  void set_address_family(int family);
  void set_tcp_nodelay(bool on);
  void set_socket_options(SocketOptions socket_options);

  void set_connection_timeout(time_t sec, time_t usec = 0);
  template <class Rep, class Period>
  void
  set_connection_timeout(const std::chrono::duration<Rep, Period> &duration);

  void set_read_timeout(time_t sec, time_t usec = 0);
  template <class Rep, class Period>
  void set_read_timeout(const std::chrono::duration<Rep, Period> &duration);

  void set_write_timeout(time_t sec, time_t usec = 0);
  template <class Rep, class Period>
  void set_write_timeout(const std::chrono::duration<Rep, Period> &duration);

  void set_basic_auth(const std::string &username, const std::string &password);
  void set_bearer_token_auth(const std::string &token);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  void set_digest_auth(const std::string &username,
                       const std::string &password);
#endif

  void set_keep_alive(bool on);
  void set_follow_location(bool on);

  void set_url_encode(bool on);

  void set_compress(bool on);

  void set_decompress(bool on);

  void set_interface(const std::string &intf);

  void set_proxy(const std::string &host, int port);
  void set_proxy_basic_auth(const std::string &username,
                            const std::string &password);
  void set_proxy_bearer_token_auth(const std::string &token);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  void set_proxy_digest_auth(const std::string &username,
                             const std::string &password);
#endif

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  void enable_server_certificate_verification(bool enabled);
#endif

  void set_logger(Logger logger);

  // SSL
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  void set_ca_cert_path(const std::string &ca_cert_file_path,
                        const std::string &ca_cert_dir_path = std::string());

  // Available on Client even though the store matters just for TLS, so callers need not know which
  // implementation is behind it.
  void set_ca_cert_store(X509_STORE *ca_cert_store);

  long get_openssl_verify_result() const;

  SSL_CTX *ssl_context() const;
#endif

private:
  // Held by base class pointer, so it can refer to a plain ClientImpl or an SSLClient. The base's
  // virtual destructor makes deleting either one correct.
  std::unique_ptr<ClientImpl> cli_;

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  bool is_ssl_ = false;
#endif
};

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// Server that speaks TLS. Routing, handlers and limits come from Server; this class adds an
// SSL_CTX set up at construction and overrides the handling of an accepted socket. Check is_valid
// after construction, since a certificate problem cannot be returned by a constructor.
class SSLServer : public Server {
public:
  // The client CA arguments are optional and concern checking certificates sent by clients. The
  // password is for an encrypted private key file.
  SSLServer(const char *cert_path, const char *private_key_path,
            const char *client_ca_cert_file_path = nullptr,
            const char *client_ca_cert_dir_path = nullptr,
            const char *private_key_password = nullptr);

  SSLServer(X509 *cert, EVP_PKEY *private_key,
            X509_STORE *client_ca_cert_store = nullptr);

  // Hands the context to the caller for full manual set-up. The bool result tells the constructor
  // whether the set-up worked.
  SSLServer(
      const std::function<bool(SSL_CTX &ssl_ctx)> &setup_ssl_ctx_callback);

  ~SSLServer() override;

  bool is_valid() const override;

  // Gives access to the raw context, which remains owned by the server and must not be freed by
  // the caller.
  SSL_CTX *ssl_context() const;

private:
  bool process_and_close_socket(socket_t sock) override;

  SSL_CTX *ctx_;
  // Guards ctx_, which connections handled on different threads share.
  std::mutex ctx_mutex_;
};

// TLS version of ClientImpl. It replaces the virtual steps for connecting, shutting down and
// processing a socket, and adds certificate loading and host checks. The request code inherited
// from the base then runs unchanged over the encrypted stream.
class SSLClient : public ClientImpl {
public:
  explicit SSLClient(const std::string &host);

  explicit SSLClient(const std::string &host, int port);

  explicit SSLClient(const std::string &host, int port,
                     const std::string &client_cert_path,
                     const std::string &client_key_path);

  // Takes certificate and key as OpenSSL objects already in memory, where the previous constructor
  // takes file paths.
  explicit SSLClient(const std::string &host, int port, X509 *client_cert,
                     EVP_PKEY *client_key);

  ~SSLClient() override;

  bool is_valid() const override;

  // Hides the base method of the same name instead of overriding it, because that one is not
  // virtual. Through a ClientImpl pointer the base version runs, so call this one on an SSLClient.
  void set_ca_cert_store(X509_STORE *ca_cert_store);

  // Tells why verification failed in more detail than Error::SSLServerVerification does.
  long get_openssl_verify_result() const;

  SSL_CTX *ssl_context() const;

private:
  bool create_and_connect_socket(Socket &socket, Error &error) override;
  void shutdown_ssl(Socket &socket, bool shutdown_gracefully) override;
  void shutdown_ssl_impl(Socket &socket, bool shutdown_socket);

  bool process_socket(const Socket &socket,
                      std::function<bool(Stream &strm)> callback) override;
  bool is_ssl() const override;

  // Needs both a return value and success because the proxy can answer with a response of its own,
  // which is then delivered through res.
  bool connect_with_proxy(Socket &sock, Response &res, bool &success,
                          Error &error);
  bool initialize_ssl(Socket &socket, Error &error);

  bool load_certs();

  // The two methods below look at different places in a certificate for the host name: the subject
  // alternative names and the older common name.
  bool verify_host(X509 *server_cert) const;
  bool verify_host_with_subject_alt_name(X509 *server_cert) const;
  bool verify_host_with_common_name(X509 *server_cert) const;
  bool check_host_name(const char *pattern, size_t pattern_len) const;

  SSL_CTX *ctx_;
  std::mutex ctx_mutex_;
  // With std::call_once this flag makes the certificate loading happen a single time for the
  // client, even when several threads connect at once.
  std::once_flag initialize_cert_;

  std::vector<std::string> host_components_;

  // 0 is OpenSSL's X509_V_OK, so before a handshake this reads the same as a successful check.
  long verify_result_ = 0;

  // The base class can thereby reach the private members of this class, such as its context.
  friend class ClientImpl;
};
#endif

/*
 * Implementation of template methods.
 */

namespace detail {

// Splits a std::chrono duration into the pair that the timeout setters take and passes it to
// callback. For example 1500 ms becomes 1 and 500000. It is a template on the callback too, so a
// lambda is called directly without a std::function.
template <typename T, typename U>
inline void duration_to_sec_and_usec(const T &duration, U callback) {
  // duration_cast drops the fraction, so 1500 ms gives 1 whole second here.
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  // Works on what is left after the whole seconds: 1500 ms minus 1 s is 500 ms, or 500000
  // microseconds. For non-negative input the result stays below one million. Anything finer than a
  // microsecond is cut off, so 900 ns gives 0.
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(
                  duration - std::chrono::seconds(sec))
                  .count();
  callback(static_cast<time_t>(sec), static_cast<time_t>(usec));
}

template <typename T>
inline T get_header_value(const Headers & /*headers*/,
                          const std::string & /*key*/, size_t /*id*/ = 0,
                          uint64_t /*def*/ = 0) {}

// Numeric lookup behind the typed getters of Request, Response and Result. A full specialisation
// is an ordinary function, so it needs inline to be defined in a header that several source files
// include.
template <>
inline uint64_t get_header_value<uint64_t>(const Headers &headers,
                                           const std::string &key, size_t id,
                                           uint64_t def) {
  // Yields the run of entries whose name equals key under the case-insensitive ordering. If there
  // are none both ends are equal and def is returned.
  auto rng = headers.equal_range(key);
  auto it = rng.first;
  // Steps to the requested repeat. With two matching headers id 1 lands on the second, while id 2
  // lands on rng.second and falls through to def.
  std::advance(it, static_cast<ssize_t>(id));
  if (it != rng.second) {
    // Reads decimal digits from the start and stops at the first other character, so "12abc" gives
    // 12 and text without leading digits gives 0. Values too large for the type come back as its
    // maximum.
    return std::strtoull(it->second.data(), nullptr, 10);
  }
  return def;
}

} // namespace detail

// The fallback is 0, so a missing header and one with the value 0 look alike. Use has_header where
// the difference matters.
template <typename T>
inline T Request::get_header_value(const std::string &key, size_t id) const {
  return detail::get_header_value<T>(headers, key, id, 0);
}

template <typename T>
inline T Response::get_header_value(const std::string &key, size_t id) const {
  return detail::get_header_value<T>(headers, key, id, 0);
}

// printf-style output to the stream. Short text is formatted in a stack buffer; longer text is
// formatted again in a heap buffer that doubles until it fits. The arguments go to snprintf, so
// they must be types it accepts and must match fmt: pass c_str() and not a std::string.
template <typename... Args>
inline ssize_t Stream::write_format(const char *fmt, const Args &...args) {
  const auto bufsiz = 2048;
  std::array<char, bufsiz> buf{};

  // snprintf returns the length the full text needs, even when it had to cut it off, and that is
  // how a buffer that is too small is noticed below.
  auto sn = snprintf(buf.data(), buf.size() - 1, fmt, args...);
  // A negative value is a formatting error and 0 is empty output. In both cases nothing is written
  // and the value is passed on.
  if (sn <= 0) { return sn; }

  auto n = static_cast<size_t>(sn);

  // The size given was 2047 including the terminating NUL, so at most 2046 characters fit. A
  // result of 2047 or more means that the text was cut.
  if (n >= buf.size() - 1) {
    std::vector<char> glowable_buf(buf.size());

    // Doubles until the text fits. For 5000 characters the size goes from 2048 to 4096, which is
    // still too small, and then to 8192, where 5000 is below 8191 and the loop ends with the full
    // text in place.
    while (n >= glowable_buf.size() - 1) {
      glowable_buf.resize(glowable_buf.size() * 2);
      n = static_cast<size_t>(
          snprintf(&glowable_buf[0], glowable_buf.size() - 1, fmt, args...));
    }
    // Passes the length without the terminating NUL, so that byte does not reach the peer. The
    // result is that of write, which may be less than n.
    return write(&glowable_buf[0], n);
  } else {
    return write(buf.data(), n);
  }
}

// Default set-up for a listening socket, aimed at letting a restarted server bind its port again
// while old connections linger. Results of setsockopt are ignored, so a platform that refuses an
// option still gets a socket.
inline void default_socket_options(socket_t sock) {
  int yes = 1;
#ifdef _WIN32
  // Winsock declares the option value as a char pointer where POSIX uses void, hence the separate
  // casts.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char *>(&yes),
             sizeof(yes));
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<char *>(&yes), sizeof(yes));
#else
#ifdef SO_REUSEPORT
  // Chosen at compile time where the platform has it. It lets several sockets bind the same
  // address and port as long as each of them sets this option.
  setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, reinterpret_cast<void *>(&yes),
             sizeof(yes));
#else
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<void *>(&yes),
             sizeof(yes));
#endif
#endif
}

// The inner call has two time_t arguments, so it selects the plain overload and does not recurse.
// Capturing by reference is enough because the lambda runs before this function returns.
template <class Rep, class Period>
inline Server &
Server::set_read_timeout(const std::chrono::duration<Rep, Period> &duration) {
  detail::duration_to_sec_and_usec(
      duration, [&](time_t sec, time_t usec) { set_read_timeout(sec, usec); });
  return *this;
}

template <class Rep, class Period>
inline Server &
Server::set_write_timeout(const std::chrono::duration<Rep, Period> &duration) {
  detail::duration_to_sec_and_usec(
      duration, [&](time_t sec, time_t usec) { set_write_timeout(sec, usec); });
  return *this;
}

template <class Rep, class Period>
inline Server &
Server::set_idle_interval(const std::chrono::duration<Rep, Period> &duration) {
  detail::duration_to_sec_and_usec(
      duration, [&](time_t sec, time_t usec) { set_idle_interval(sec, usec); });
  return *this;
}

// The returned names match the enumerators exactly. Because of the default branch the compiler may
// not warn about a missing case, so a new enumerator left out here would come back as "Invalid".
inline std::string to_string(const Error error) {
  switch (error) {
  case Error::Success: return "Success";
  case Error::Connection: return "Connection";
  case Error::BindIPAddress: return "BindIPAddress";
  case Error::Read: return "Read";
  case Error::Write: return "Write";
  case Error::ExceedRedirectCount: return "ExceedRedirectCount";
  case Error::Canceled: return "Canceled";
  case Error::SSLConnection: return "SSLConnection";
  case Error::SSLLoadingCerts: return "SSLLoadingCerts";
  case Error::SSLServerVerification: return "SSLServerVerification";
  case Error::UnsupportedMultipartBoundaryChars:
    return "UnsupportedMultipartBoundaryChars";
  case Error::Compression: return "Compression";
  case Error::ConnectionTimeout: return "ConnectionTimeout";
  case Error::Unknown: return "Unknown";
  // Reached for a number cast to Error that matches no enumerator.
  default: break;
  }

  return "Invalid";
}

// Prints name and number, for example "Read (4)" for Error::Read. The cast is needed because an
// enum class does not convert to an integer by itself.
inline std::ostream &operator<<(std::ostream &os, const Error &obj) {
  os << to_string(obj);
  os << " (" << static_cast<std::underlying_type<Error>::type>(obj) << ')';
  return os;
}

// Looks in the headers that were sent, not in those of the response, so it can be used even when
// the Result holds no response.
template <typename T>
inline T Result::get_request_header_value(const std::string &key,
                                          size_t id) const {
  return detail::get_header_value<T>(request_headers_, key, id, 0);
}

// Same split as in the server's setters, but it returns nothing, so client settings cannot be
// chained.
template <class Rep, class Period>
inline void ClientImpl::set_connection_timeout(
    const std::chrono::duration<Rep, Period> &duration) {
  detail::duration_to_sec_and_usec(duration, [&](time_t sec, time_t usec) {
    set_connection_timeout(sec, usec);
  });
}

template <class Rep, class Period>
inline void ClientImpl::set_read_timeout(
    const std::chrono::duration<Rep, Period> &duration) {
  detail::duration_to_sec_and_usec(
      duration, [&](time_t sec, time_t usec) { set_read_timeout(sec, usec); });
}

template <class Rep, class Period>
inline void ClientImpl::set_write_timeout(
    const std::chrono::duration<Rep, Period> &duration) {
  detail::duration_to_sec_and_usec(
      duration, [&](time_t sec, time_t usec) { set_write_timeout(sec, usec); });
}

// Passes the duration on unchanged, and the split into seconds and microseconds happens in
// ClientImpl. cli_ must not be null, so this cannot be called on a moved-from Client.
template <class Rep, class Period>
inline void Client::set_connection_timeout(
    const std::chrono::duration<Rep, Period> &duration) {
  cli_->set_connection_timeout(duration);
}

template <class Rep, class Period>
inline void
Client::set_read_timeout(const std::chrono::duration<Rep, Period> &duration) {
  cli_->set_read_timeout(duration);
}

template <class Rep, class Period>
inline void
Client::set_write_timeout(const std::chrono::duration<Rep, Period> &duration) {
  cli_->set_write_timeout(duration);
}

/*
 * Forward declarations and types that will be part of the .h file if split into
 * .h + .cc.
 */

std::string hosted_at(const std::string &hostname);

// Overload that fills addrs, because one host name can resolve to several addresses. The other
// returns a single string.
void hosted_at(const std::string &hostname, std::vector<std::string> &addrs);

std::string append_query_params(const std::string &path, const Params &params);

// The result is a name and value pair, so it can be placed directly in the initialiser list of a
// Headers object.
std::pair<std::string, std::string> make_range_header(Ranges ranges);

// is_proxy separates credentials meant for a proxy from those for the target server, which HTTP
// carries in different headers.
std::pair<std::string, std::string>
make_basic_authentication_header(const std::string &username,
                                 const std::string &password,
                                 bool is_proxy = false);

namespace detail {

std::string encode_query_param(const std::string &value);

// The flag exists because '+' stands for a space in form-encoded queries but is an ordinary
// character in a path. Passing the wrong value turns a name like "a+b" into "a b".
std::string decode_url(const std::string &s, bool convert_plus_to_space);

void read_file(const std::string &path, std::string &out);

std::string trim_copy(const std::string &s);

void split(const char *b, const char *e, char d,
           std::function<void(const char *, const char *)> fn);

// Takes the timeouts as plain values and gives the callback a Stream, so it depends on the socket
// alone and not on a client object.
bool process_client_socket(socket_t sock, time_t read_timeout_sec,
                           time_t read_timeout_usec, time_t write_timeout_sec,
                           time_t write_timeout_usec,
                           std::function<bool(Stream &)> callback);

// host and ip are separate so that a known address can be used while the name is still available.
// The returned handle cannot explain a failure, so the reason goes to error.
socket_t create_client_socket(
    const std::string &host, const std::string &ip, int port,
    int address_family, bool tcp_nodelay, SocketOptions socket_options,
    time_t connection_timeout_sec, time_t connection_timeout_usec,
    time_t read_timeout_sec, time_t read_timeout_usec, time_t write_timeout_sec,
    time_t write_timeout_usec, const std::string &intf, Error &error);

// Non-template overload that returns a C string. Calls written with an explicit type, such as
// get_header_value<uint64_t>, do not select it. The default fallback is nullptr, so check the
// result or pass def before building a std::string from it.
const char *get_header_value(const Headers &headers, const std::string &key,
                             size_t id = 0, const char *def = nullptr);

std::string params_to_query_str(const Params &params);

void parse_query_text(const std::string &s, Params &params);

bool parse_range_header(const std::string &s, Ranges &ranges);

int close_socket(socket_t sock);

ssize_t send_socket(socket_t sock, const void *ptr, size_t size, int flags);

ssize_t read_socket(socket_t sock, void *ptr, size_t size, int flags);

// Names the compressions that this header can be built with. Gzip and Brotli need their support
// macros, so code that switches on this value must guard the matching classes in the same way.
enum class EncodingType { None = 0, Gzip, Brotli };

// Needs both messages, since the request says what the client accepts and the response says what
// is being sent.
EncodingType encoding_type(const Request &req, const Response &res);

// Stream kept in memory. Code written against Stream can send its output here first, so the result
// can be measured or changed before it goes to a real connection.
class BufferStream : public Stream {
public:
  BufferStream() = default;
  ~BufferStream() override = default;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char *ptr, size_t size) override;
  ssize_t write(const char *ptr, size_t size) override;
  void get_remote_ip_and_port(std::string &ip, int &port) const override;
  void get_local_ip_and_port(std::string &ip, int &port) const override;
  socket_t socket() const override;

  // Returns a reference to the internal string, so it follows later writes and ends with the
  // stream. Copy it to keep it longer.
  const std::string &get_buffer() const;

private:
  std::string buffer;
  // Read offset into buffer, kept apart from the string so that reading does not have to remove
  // data from its front.
  size_t position = 0;
};

// Streaming compression interface. The input may come in several calls, with last set on the final
// one so that an implementation can flush what it has held back. Output goes to callback in
// blocks, and a false result from it asks to stop.
class compressor {
public:
  virtual ~compressor() = default;

  typedef std::function<bool(const char *data, size_t data_len)> Callback;
  virtual bool compress(const char *data, size_t data_length, bool last,
                        Callback callback) = 0;
};

// Counterpart of compressor. It has no last flag, because gzip and Brotli data mark their own end.
// is_valid should be checked before use, as a constructor cannot return a failure.
class decompressor {
public:
  virtual ~decompressor() = default;

  virtual bool is_valid() const = 0;

  typedef std::function<bool(const char *data, size_t data_len)> Callback;
  virtual bool decompress(const char *data, size_t data_length,
                          Callback callback) = 0;
};

class nocompressor : public compressor {
public:
  virtual ~nocompressor() = default;

  bool compress(const char *data, size_t data_length, bool /*last*/,
                Callback callback) override;
};

#ifdef CPPHTTPLIB_ZLIB_SUPPORT
// zlib keeps its progress in strm_ between calls, so one object handles one body from start to end
// and must not be shared between bodies.
class gzip_compressor : public compressor {
public:
  gzip_compressor();
  ~gzip_compressor();

  bool compress(const char *data, size_t data_length, bool last,
                Callback callback) override;

private:
  bool is_valid_ = false;
  z_stream strm_;
};

// Keeps a z_stream across calls as well, so compressed input may be split at any byte and need not
// arrive in whole blocks.
class gzip_decompressor : public decompressor {
public:
  gzip_decompressor();
  ~gzip_decompressor();

  bool is_valid() const override;

  bool decompress(const char *data, size_t data_length,
                  Callback callback) override;

private:
  bool is_valid_ = false;
  z_stream strm_;
};
#endif

#ifdef CPPHTTPLIB_BROTLI_SUPPORT
// Brotli version of compressor, built just with CPPHTTPLIB_BROTLI_SUPPORT. The encoder state is an
// opaque heap object, so it is held by pointer.
class brotli_compressor : public compressor {
public:
  brotli_compressor();
  ~brotli_compressor();

  bool compress(const char *data, size_t data_length, bool last,
                Callback callback) override;

private:
  BrotliEncoderState *state_ = nullptr;
};

class brotli_decompressor : public decompressor {
public:
  brotli_decompressor();
  ~brotli_decompressor();

  bool is_valid() const override;

  bool decompress(const char *data, size_t data_length,
                  Callback callback) override;

private:
  // Keeps the decoder's last status between calls, because Brotli reports through it whether it
  // needs more input, needs more output space, has finished or has failed.
  BrotliDecoderResult decoder_r;
  BrotliDecoderState *decoder_s = nullptr;
};
#endif

// NOTE: until the read size reaches `fixed_buffer_size`, use `fixed_buffer`
// to store data. The call can set memory on stack for performance.
class stream_line_reader {
public:
  // The fixed buffer belongs to the caller, commonly a local array, and must outlive the reader.
  // So must strm, which is kept by reference.
  stream_line_reader(Stream &strm, char *fixed_buffer,
                     size_t fixed_buffer_size);
  // Use it together with size(), and read it again after another getline, since the line may then
  // be in the other buffer.
  const char *ptr() const;
  size_t size() const;
  bool end_with_crlf() const;
  // Reads the next line from the stream, and a false result means that ptr() should not be taken
  // as a new line.
  bool getline();

private:
  void append(char c);

  Stream &strm_;
  char *fixed_buffer_;
  const size_t fixed_buffer_size_;
  size_t fixed_buffer_used_size_ = 0;
  // Takes over for lines longer than the fixed buffer, so usual header lines need no heap memory
  // while long ones still work.
  std::string glowable_buffer_;
};

} // namespace detail


} // namespace httplib

#if defined(_WIN32) && defined(CPPHTTPLIB_USE_POLL)
#undef poll
#endif

#endif // CPPHTTPLIB_HTTPLIB_H
