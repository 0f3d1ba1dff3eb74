//
//  httplib.h
//
//  Copyright (c) 2022 Yuji Hirose. All rights reserved.
//  MIT License
//

#ifndef CPPHTTPLIB_HTTPLIB_H
#define CPPHTTPLIB_HTTPLIB_H

// Declares an HTTP server and client, with TLS variants compiled in when OpenSSL support is
// switched on, and defines the templates and small inline pieces a header must carry. A request
// travels as a Request, is answered through a Response, and reaches the wire through the abstract
// Stream, so plain and TLS sockets can share the same request code. Server keeps regex and handler
// pairs and hands work to a TaskQueue, for which ThreadPool is the ready-made implementation.
// Client owns a ClientImpl, and SSLClient overrides that class's virtual connect, shutdown and
// socket steps. Client calls give back a Result, which must be tested before its Response is read.
#define CPPHTTPLIB_VERSION "0.11.4"

/*
 * Configuration
 */

#ifndef CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND
#define CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND 5
#endif

#ifndef CPPHTTPLIB_KEEPALIVE_MAX_COUNT
// Starting value of Server::keep_alive_max_count_. Like the other settings here it sits under
// ifndef, so a build can define its own value before including the header. The value feeds default
// member initializers, so translation units that share these classes must agree on it, or the same
// class gets different definitions.
#define CPPHTTPLIB_KEEPALIVE_MAX_COUNT 5
#endif

#ifndef CPPHTTPLIB_CONNECTION_TIMEOUT_SECOND
// Seconds part of the client's connect timeout. Seconds and microseconds are separate macros
// because the timeouts are stored as pairs of time_t fields.
#define CPPHTTPLIB_CONNECTION_TIMEOUT_SECOND 300
#endif

#ifndef CPPHTTPLIB_CONNECTION_TIMEOUT_USECOND
// Added to the seconds part, not an alternative to it: 1 and 500000 together mean one and a half
// seconds.
#define CPPHTTPLIB_CONNECTION_TIMEOUT_USECOND 0
#endif

#ifndef CPPHTTPLIB_READ_TIMEOUT_SECOND
// Shared by Server and ClientImpl as their starting read timeout, so changing it here affects both
// sides.
#define CPPHTTPLIB_READ_TIMEOUT_SECOND 5
#endif

#ifndef CPPHTTPLIB_READ_TIMEOUT_USECOND
#define CPPHTTPLIB_READ_TIMEOUT_USECOND 0
#endif

#ifndef CPPHTTPLIB_WRITE_TIMEOUT_SECOND
// Starting write timeout for both Server and ClientImpl, kept apart from the read timeout so that
// each direction can be tuned alone.
#define CPPHTTPLIB_WRITE_TIMEOUT_SECOND 5
#endif

#ifndef CPPHTTPLIB_WRITE_TIMEOUT_USECOND
#define CPPHTTPLIB_WRITE_TIMEOUT_USECOND 0
#endif

#ifndef CPPHTTPLIB_IDLE_INTERVAL_SECOND
// The idle interval is used on the server side alone, as the starting value of
// Server::idle_interval_sec_ and its microsecond partner.
#define CPPHTTPLIB_IDLE_INTERVAL_SECOND 0
#endif

#ifndef CPPHTTPLIB_IDLE_INTERVAL_USECOND
#ifdef _WIN32
// With the seconds part at 0, Windows gets an interval of 10000 microseconds, which is 10
// milliseconds, while other platforms start with an interval of zero.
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
// client that sends it.
#define CPPHTTPLIB_REDIRECT_MAX_COUNT 20
#endif

#ifndef CPPHTTPLIB_MULTIPART_FORM_DATA_FILE_MAX_COUNT
#define CPPHTTPLIB_MULTIPART_FORM_DATA_FILE_MAX_COUNT 1024
#endif

#ifndef CPPHTTPLIB_PAYLOAD_MAX_LENGTH
// The largest size_t amounts to no limit until Server::set_payload_max_length is called. The
// parentheses around max stop the Windows max macro from being expanded here.
#define CPPHTTPLIB_PAYLOAD_MAX_LENGTH ((std::numeric_limits<size_t>::max)())
#endif

#ifndef CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH
#define CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH 8192
#endif

#ifndef CPPHTTPLIB_TCP_NODELAY
// False leaves Nagle's algorithm on, so small writes may be held back and joined. Both Server and
// ClientImpl start from this value.
#define CPPHTTPLIB_TCP_NODELAY false
#endif

#ifndef CPPHTTPLIB_RECV_BUFSIZ
// The explicit size_t keeps the type the same as other buffer sizes, which avoids signed and
// unsigned mixing in comparisons and array bounds.
#define CPPHTTPLIB_RECV_BUFSIZ size_t(4096u)
#endif

#ifndef CPPHTTPLIB_COMPRESSION_BUFSIZ
#define CPPHTTPLIB_COMPRESSION_BUFSIZ size_t(16384u)
#endif

#ifndef CPPHTTPLIB_THREAD_POOL_COUNT
// Leaves one hardware thread free but does not go below 8: 16 hardware threads give 15, while 4
// give 8. hardware_concurrency may return 0 when the count is unknown, and the test stops 0 - 1
// from wrapping to a huge unsigned number. The parentheses around std::max keep the Windows macro
// out.
#define CPPHTTPLIB_THREAD_POOL_COUNT                                           \
  ((std::max)(8u, std::thread::hardware_concurrency() > 0                      \
                      ? std::thread::hardware_concurrency() - 1                \
                      : 0))
#endif

#ifndef CPPHTTPLIB_RECV_FLAGS
// Flags for socket reads. They are a macro so that a platform needing special flags can set them
// for the whole build.
#define CPPHTTPLIB_RECV_FLAGS 0
#endif

#ifndef CPPHTTPLIB_SEND_FLAGS
#define CPPHTTPLIB_SEND_FLAGS 0
#endif

#ifndef CPPHTTPLIB_LISTEN_BACKLOG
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
// The Microsoft headers supply the S_IF mode bits but not the POSIX test macros, so they are built
// here by masking the mode and comparing with the full bit pattern.
#define S_ISREG(m) (((m)&S_IFREG) == S_IFREG)
#endif // S_ISREG

#ifndef S_ISDIR
#define S_ISDIR(m) (((m)&S_IFDIR) == S_IFDIR)
#endif // S_ISDIR

#ifndef NOMINMAX
#define NOMINMAX
#endif // NOMINMAX

#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
// Supplies the flag's value for SDK headers that do not declare it.
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

#ifndef strcasecmp
// Maps the POSIX name for a comparison that ignores case to the Microsoft runtime's function, so
// shared code can use one name on both platforms.
#define strcasecmp _stricmp
#endif // strcasecmp

using socket_t = SOCKET;
#ifdef CPPHTTPLIB_USE_POLL
// Lets code call poll with the same arguments on Windows. Being function-like, the macro rewrites
// calls and not plain uses of the word, and it is undefined again at the end of the header so that
// it does not leak into including code.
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
// Gives POSIX builds the name Winsock uses for a bad handle. Tests must compare with this constant
// and not with less than zero, because SOCKET is an unsigned type on Windows.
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
// OpenSSL 3.0 renamed this function. The alias lets the code use the new name with 1.1.1 too.
// Under both names the certificate comes back with its reference count raised, so the caller has
// to release it with X509_free.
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
  // The enable_if on the return type drops this overload for array types, which leaves the sized
  // overload below as the single match for them. Perfect forwarding keeps rvalue arguments movable
  // into the constructor.
  return std::unique_ptr<T>(new T(std::forward<Args>(args)...));
}

// Overload for arrays of unknown bound, such as make_unique<char[]>(n), where the argument is an
// element count and not a constructor argument.
template <class T>
typename std::enable_if<std::is_array<T>::value, std::unique_ptr<T>>::type
make_unique(std::size_t n) {
  // Strips the array part, so char[] yields char, the element type that new needs.
  typedef typename std::remove_extent<T>::type RT;
  // Elements are default-initialized, so a buffer of char or int holds indeterminate values until
  // it is written. This differs from std::make_unique, which zeroes such arrays.
  return std::unique_ptr<T>(new RT[n]);
}

// Ordering for header names that ignores case, as HTTP requires. Two names are the same key when
// neither sorts before the other, so Content-Type and content-type land in one group of the
// Headers multimap.
struct ci {
  bool operator()(const std::string &s1, const std::string &s2) const {
    return std::lexicographical_compare(s1.begin(), s1.end(), s2.begin(),
                                        s2.end(),
                                        [](unsigned char c1, unsigned char c2) {
                                          // The parameters are unsigned char because tolower has
                                          // undefined behaviour for negative values other than
                                          // EOF, which a plain signed char could produce for bytes
                                          // above 127.
                                          return ::tolower(c1) < ::tolower(c2);
                                        });
  }
};

} // namespace detail

using Headers = std::multimap<std::string, std::string, detail::ci>;

using Params = std::multimap<std::string, std::string>;
using Match = std::smatch;

using Progress = std::function<bool(uint64_t current, uint64_t total)>;

// Declared early because ResponseHandler names the type before its definition. A reference in a
// function signature does not need the complete type.
struct Response;
using ResponseHandler = std::function<bool(const Response &response)>;

// One part of a multipart body held fully in memory. Compare MultipartFormDataProvider, which
// produces its content on demand.
struct MultipartFormData {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};
using MultipartFormDataItems = std::vector<MultipartFormData>;
using MultipartFormDataMap = std::multimap<std::string, MultipartFormData>;

// The output end handed to a content provider. The provider can push raw blocks through write or
// print through os, and both routes finish in the same write callback.
class DataSink {
public:
  // Members are built in declaration order, so os is constructed before sb_ and receives the
  // address of a buffer that does not exist yet. That works because the stream constructor just
  // stores the pointer. Nothing may be printed to os until this constructor has finished.
  DataSink() : os(&sb_), sb_(*this) {}

  // Copying and moving are ruled out because os points at sb_ and sb_ refers back to this object.
  // A copied or moved sink would still be tied to the old one.
  DataSink(const DataSink &) = delete;
  DataSink &operator=(const DataSink &) = delete;
  DataSink(DataSink &&) = delete;
  DataSink &operator=(DataSink &&) = delete;

  // These three callbacks are empty after construction and must be set by whoever creates the
  // sink. Calling an empty std::function throws std::bad_function_call.
  std::function<bool(const char *data, size_t data_len)> write;
  std::function<void()> done;
  std::function<bool()> is_writable;
  std::ostream os;

private:
  // Adapter that turns stream output into write calls. It sets up no put area, so blocks of text
  // pass straight through and there is nothing to flush.
  class data_sink_streambuf : public std::streambuf {
  public:
    explicit data_sink_streambuf(DataSink &sink) : sink_(sink) {}

  protected:
    // The stream machinery calls this for a run of characters. The bytes in s belong to the caller
    // and are passed on without a copy, so a write callback that needs them later must copy them
    // itself.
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

// A multipart part whose content comes from a callback. The callback type carries no length, so
// the part's size is not known before it has been produced.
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

// Passed to handlers that want to consume a request body piece by piece instead of finding it in
// Request::body. It stores two callables, and the number of arguments at the call selects between
// them.
class ContentReader {
public:
  using Reader = std::function<bool(ContentReceiver receiver)>;
  using MultipartReader = std::function<bool(MultipartContentHeader header,
                                             ContentReceiver receiver)>;

  ContentReader(Reader reader, MultipartReader multipart_reader)
      : reader_(std::move(reader)),
        multipart_reader_(std::move(multipart_reader)) {}

  // Form for multipart bodies: header is the callback that takes a part's MultipartFormData, and
  // receiver takes the data. Both are moved along, so any state they capture is not copied here.
  bool operator()(MultipartContentHeader header,
                  ContentReceiver receiver) const {
    return multipart_reader_(std::move(header), std::move(receiver));
  }

  // Form for ordinary bodies, where the data arrives without part boundaries.
  bool operator()(ContentReceiver receiver) const {
    return reader_(std::move(receiver));
  }

  Reader reader_;
  MultipartReader multipart_reader_;
};

using Range = std::pair<ssize_t, ssize_t>;
using Ranges = std::vector<Range>;

// Shared by both sides: the server fills one from the wire, and the client builds one to send. The
// groups below mark which fields belong to one side, and the fields with a trailing underscore are
// bookkeeping that is public so that Server and ClientImpl can reach it.
struct Request {
  std::string method;
  std::string path;
  Headers headers;
  std::string body;

  std::string remote_addr;
  // Stays at -1, which is not a valid port, until the peer address has been filled in. The same
  // holds for local_port.
  int remote_port = -1;
  std::string local_addr;
  int local_port = -1;

  // for server
  std::string version;
  std::string target;
  // Uses the default string ordering, so parameter names are case-sensitive, unlike header names.
  // Being a multimap, it keeps repeated parameters side by side.
  Params params;
  // Keyed by string in a multimap, so several uploads under one key can coexist.
  MultipartFormDataMap files;
  Ranges ranges;
  // A std::smatch holds iterators into the string that was matched and not copies of the text. The
  // results are valid only while that string is alive and unchanged, so copy out the captures if
  // they must outlive the request.
  Match matches;

  // for client
  ResponseHandler response_handler;
  ContentReceiverWithProgress content_receiver;
  Progress progress;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // Exists in OpenSSL builds alone and is null unless set, so handlers must test it before use.
  // Because the field depends on the macro, units built with different settings would disagree on
  // the layout of Request.
  const SSL *ssl = nullptr;
#endif

  bool has_header(const std::string &key) const;
  // The id chooses among headers with the same name, counting from 0 in the order they were
  // inserted.
  std::string get_header_value(const std::string &key, size_t id = 0) const;
  // Goes through detail::get_header_value with a default of 0. For uint64_t a missing header and a
  // header holding 0 therefore look alike, so use has_header when the difference matters.
  template <typename T>
  T get_header_value(const std::string &key, size_t id = 0) const;
  size_t get_header_value_count(const std::string &key) const;
  void set_header(const std::string &key, const std::string &val);

  bool has_param(const std::string &key) const;
  std::string get_param_value(const std::string &key, size_t id = 0) const;
  size_t get_param_value_count(const std::string &key) const;

  bool is_multipart_form_data() const;

  bool has_file(const std::string &key) const;
  MultipartFormData get_file_value(const std::string &key) const;

  // private members...
  size_t redirect_count_ = CPPHTTPLIB_REDIRECT_MAX_COUNT;
  // The body can come from body or from a provider. These fields describe the provider case: how
  // long the content is, the callback that produces it, and whether it goes out in chunks.
  size_t content_length_ = 0;
  ContentProvider content_provider_;
  bool is_chunked_content_provider_ = false;
  // Starts at 0 for a new Request, so the count belongs to one request and not to the client.
  size_t authorization_count_ = 0;
};

// Filled by a handler on the server and by parsing on the client. It may also own the cleanup
// callback of a content provider, which ties that callback's run to the lifetime of this object.
struct Response {
  std::string version;
  // The value -1 means no status has been chosen yet, which can be told apart from a real HTTP
  // code.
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

  // The default of 302 is a temporary redirect. Pass another code, such as 301, when the move is
  // permanent.
  void set_redirect(const std::string &url, int status = 302);
  void set_content(const char *s, size_t n, const std::string &content_type);
  void set_content(const std::string &s, const std::string &content_type);

  // For content whose size is known beforehand. The provider receives an offset and a length, so
  // it can be asked for a slice and not just for the whole.
  void set_content_provider(
      size_t length, const std::string &content_type, ContentProvider provider,
      ContentProviderResourceReleaser resource_releaser = nullptr);

  // For content of unknown size. The provider gets an offset and no length, so it has to signal
  // the end itself through the sink.
  void set_content_provider(
      const std::string &content_type, ContentProviderWithoutLength provider,
      ContentProviderResourceReleaser resource_releaser = nullptr);

  // Takes the same kind of provider as the overload above, and is_chunked_content_provider_
  // records which of the two ways of sending applies.
  void set_chunked_content_provider(
      const std::string &content_type, ContentProviderWithoutLength provider,
      ContentProviderResourceReleaser resource_releaser = nullptr);

  Response() = default;
  Response(const Response &) = default;
  Response &operator=(const Response &) = default;
  Response(Response &&) = default;
  Response &operator=(Response &&) = default;
  // Runs the releaser, when one was given, as the response dies, so resources the provider relies
  // on stay available until then. The flag passed starts as false, so a response dropped before
  // its content was marked as sent reports failure to the releaser.
  ~Response() {
    if (content_provider_resource_releaser_) {
      content_provider_resource_releaser_(content_provider_success_);
    }
  }

  // private members...
  size_t content_length_ = 0;
  ContentProvider content_provider_;
  // Defaults to nullptr in the setters, which makes an empty std::function that the destructor
  // skips.
  ContentProviderResourceReleaser content_provider_resource_releaser_;
  bool is_chunked_content_provider_ = false;
  bool content_provider_success_ = false;
};

// Byte transport that request code is written against. Implementations supply the virtual
// functions, and the non-virtual helpers add convenient ways of writing on top.
class Stream {
public:
  virtual ~Stream() = default;

  virtual bool is_readable() const = 0;
  virtual bool is_writable() const = 0;

  // Returns a signed count so that a negative value can signal failure. Callers must check for it
  // before converting the result to size_t.
  virtual ssize_t read(char *ptr, size_t size) = 0;
  virtual ssize_t write(const char *ptr, size_t size) = 0;
  virtual void get_remote_ip_and_port(std::string &ip, int &port) const = 0;
  virtual void get_local_ip_and_port(std::string &ip, int &port) const = 0;
  virtual socket_t socket() const = 0;

  // Formats in printf style and sends the result through the two-argument write. The format and
  // arguments must agree as for printf, because they go to snprintf unchecked.
  template <typename... Args>
  ssize_t write_format(const char *fmt, const Args &...args);
  // A derived class that declares its own write hides these two overloads by C++ name lookup. Call
  // them through a Stream reference, as in strm.write(text), to have them found.
  ssize_t write(const char *ptr);
  ssize_t write(const std::string &s);
};

// Interface the server uses to run work, so that the threading model can be replaced without
// touching the server.
class TaskQueue {
public:
  TaskQueue() = default;
  virtual ~TaskQueue() = default;

  virtual void enqueue(std::function<void()> fn) = 0;
  // Owners must call this before destroying the queue. ThreadPool joins its threads here and not
  // in its destructor.
  virtual void shutdown() = 0;

  // Optional hook: an implementation with nothing to do at idle times can leave it alone.
  virtual void on_idle() {}
};

// Fixed set of threads that take jobs from one shared list in first-in, first-out order. The list
// and the shutdown flag are guarded by mutex_, and cond_ wakes sleeping workers.
class ThreadPool : public TaskQueue {
public:
  // Threads are started in the constructor body and not in the initializer list because they use
  // jobs_, cond_ and mutex_ at once, and those are declared after threads_. With n equal to 0 no
  // thread exists, so queued jobs would not run.
  explicit ThreadPool(size_t n) : shutdown_(false) {
    while (n) {
      threads_.emplace_back(worker(*this));
      n--;
    }
  }

  ThreadPool(const ThreadPool &) = delete;
  // Does not stop the workers. shutdown must have been called first, since destroying a
  // std::thread that is still joinable ends the program through std::terminate.
  ~ThreadPool() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      // The inner scope frees the mutex before the notify below, so the woken worker does not
      // immediately block on a lock still held here.
      std::unique_lock<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(fn));
    }

    // One new job needs one worker. If none is sleeping the signal is lost without harm, because a
    // busy worker checks the list again before it waits.
    cond_.notify_one();
  }

  // Lets queued jobs finish before it returns, so it can block for as long as they take. It must
  // not be called from a job, because a thread cannot join itself, and a second call would throw
  // because the threads are no longer joinable.
  void shutdown() override {
    // Stop all worker threads...
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Set under the lock so that it cannot slip in between a worker's check of the condition and
      // its going to sleep. Such a worker would miss the notify, and the join would wait for ever.
      shutdown_ = true;
    }

    // Wakes the whole pool, because each thread has to see the flag for itself and leave its loop.
    cond_.notify_all();

    // Join...
    for (auto &t : threads_) {
      t.join();
    }
  }

private:
  // The function object a thread runs. It holds a reference to the pool, so the pool must stay
  // alive and at the same address until the threads are joined.
  struct worker {
    explicit worker(ThreadPool &pool) : pool_(pool) {}

    void operator()() {
      for (;;) {
        // Declared inside the loop so that a finished job, and whatever it captured, is destroyed
        // before the worker waits for the next one.
        std::function<void()> fn;
        {
          std::unique_lock<std::mutex> lock(pool_.mutex_);

          // The predicate is checked before sleeping and after each wake-up, which covers spurious
          // wake-ups and jobs added while this worker was busy. The wait releases the mutex while
          // asleep and holds it again on return.
          pool_.cond_.wait(
              lock, [&] { return !pool_.jobs_.empty() || pool_.shutdown_; });

          // Leaves when the flag is set and the list is empty. With three jobs still queued at
          // shutdown, the workers run those three first and then stop.
          if (pool_.shutdown_ && pool_.jobs_.empty()) { break; }

          // Taking the job and removing its entry both happen under the lock, so two workers
          // cannot receive the same one.
          fn = std::move(pool_.jobs_.front());
          pool_.jobs_.pop_front();
        }

        // An empty function is a caller's mistake. With assertions disabled, the call below would
        // throw std::bad_function_call instead.
        assert(true == static_cast<bool>(fn));
        // Runs without the lock, so a slow job does not hold up enqueue or the other workers, and
        // a job may itself enqueue more work. An exception that escapes the job would leave the
        // thread function and end the program.
        fn();
      }
    }

    ThreadPool &pool_;
  };
  friend struct worker;

  std::vector<std::thread> threads_;
  std::list<std::function<void()>> jobs_;

  // A plain bool is enough because it is read and written under mutex_ once the workers exist.
  bool shutdown_;

  std::condition_variable cond_;
  std::mutex mutex_;
};

using Logger = std::function<void(const Request &, const Response &)>;

using SocketOptions = std::function<void(socket_t sock)>;

// Declared ahead of Server, whose socket_options_ field names it as the initial value.
void default_socket_options(socket_t sock);

// Holds routing tables, hooks and settings, and serves requests from its listening socket. The
// setters return the server itself so that calls can be chained. Handlers may run on several queue
// threads at once, so data they share needs its own locking.
class Server {
public:
  using Handler = std::function<void(const Request &, Response &)>;

  using ExceptionHandler =
      std::function<void(const Request &, Response &, std::exception_ptr ep)>;

  // Lets a hook say whether it has dealt with the request or wants normal processing to go on.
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

  // The pattern is kept as a std::regex next to its handler, so characters such as a dot or a plus
  // sign have their regex meaning and must be escaped to be taken literally.
  Server &Get(const std::string &pattern, Handler handler);
  Server &Post(const std::string &pattern, Handler handler);
  // This overload gives the handler a ContentReader, so a large body can be consumed in pieces.
  // Such handlers live in a separate table from the ordinary ones.
  Server &Post(const std::string &pattern, HandlerWithContentReader handler);
  Server &Put(const std::string &pattern, Handler handler);
  Server &Put(const std::string &pattern, HandlerWithContentReader handler);
  Server &Patch(const std::string &pattern, Handler handler);
  Server &Patch(const std::string &pattern, HandlerWithContentReader handler);
  Server &Delete(const std::string &pattern, Handler handler);
  Server &Delete(const std::string &pattern, HandlerWithContentReader handler);
  Server &Options(const std::string &pattern, Handler handler);

  bool set_base_dir(const std::string &dir,
                    const std::string &mount_point = std::string());
  // The headers given here are stored with the mount point. An empty set is the default.
  bool set_mount_point(const std::string &mount_point, const std::string &dir,
                       Headers headers = Headers());
  bool remove_mount_point(const std::string &mount_point);
  Server &set_file_extension_and_mimetype_mapping(const std::string &ext,
                                                  const std::string &mime);
  Server &set_file_request_handler(Handler handler);

  Server &set_error_handler(HandlerWithResponse handler);
  // For callers with no result to report. The stored error_handler_ has the form that returns a
  // HandlerResponse, so a void handler has to be adapted to it.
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

  // The two parts add up, and the chrono overload below produces exactly such a pair.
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

  // Binding and listening are offered as two steps so that a caller can do something in between,
  // for instance find out that the port was refused before committing a thread to serving.
  bool bind_to_port(const std::string &host, int port, int socket_flags = 0);
  int bind_to_any_port(const std::string &host, int socket_flags = 0);
  bool listen_after_bind();

  bool listen(const std::string &host, int port, int socket_flags = 0);

  bool is_running() const;
  void stop();

  // Factory for the queue that runs the server's work. It is a public member, so a caller can
  // assign a function that builds a different TaskQueue.
  std::function<TaskQueue *(void)> new_task_queue;

protected:
  // Protected so that derived servers can reuse it with their own Stream. The setup_request
  // callback receives the Request by reference, which allows a derived server to fill in fields
  // such as ssl.
  bool process_request(Stream &strm, bool close_connection,
                       bool &connection_closed,
                       const std::function<void(Request &)> &setup_request);

  // Atomic so that one thread can serve while another inspects or replaces the handle without a
  // data race.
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
  bool handle_file_request(const Request &req, Response &res,
                           bool head = false);
  bool dispatch_request(Request &req, Response &res, const Handlers &handlers);
  bool
  dispatch_request_for_content_reader(Request &req, Response &res,
                                      ContentReader content_reader,
                                      const HandlersForContentReader &handlers);

  bool parse_request_line(const char *s, Request &req);
  void apply_ranges(const Request &req, Response &res,
                    std::string &content_type, std::string &boundary);
  bool write_response(Stream &strm, bool close_connection, const Request &req,
                      Response &res);
  bool write_response_with_content(Stream &strm, bool close_connection,
                                   const Request &req, Response &res);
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

  // The point where SSLServer differs from the plain server: its override receives the accepted
  // socket and can put TLS on top. As the name says, the socket is closed here, so callers must
  // not use it afterwards.
  virtual bool process_and_close_socket(socket_t sock);

  // Links a URL prefix to a directory on disk, together with headers that belong to that mount.
  struct MountPointEntry {
    std::string mount_point;
    std::string base_dir;
    Headers headers;
  };
  // A vector keeps the mounts in the order in which they are stored, which matters when two
  // prefixes overlap.
  std::vector<MountPointEntry> base_dirs_;

  std::atomic<bool> is_running_;
  std::map<std::string, std::string> file_extension_and_mimetype_map_;
  Handler file_request_handler_;
  // Tables are split by HTTP method and hold their entries in sequence. With patterns that
  // overlap, position in the table is what distinguishes the entries, so register narrow patterns
  // before broad ones.
  Handlers get_handlers_;
  Handlers post_handlers_;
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

  // AF_UNSPEC allows both IPv4 and IPv6. set_address_family is there to narrow it.
  int address_family_ = AF_UNSPEC;
  bool tcp_nodelay_ = CPPHTTPLIB_TCP_NODELAY;
  // Unlike the client, whose default is no callback, the server starts with
  // default_socket_options, which asks for address or port reuse.
  SocketOptions socket_options_ = default_socket_options;

  Headers default_headers_;
};

// The numeric values are printed by the stream operator below, so inserting an entry in the middle
// changes the numbers seen in logs. Add new entries at the end and give them a case in to_string.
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

// Outcome of a client call: either a Response or an error code, plus the request headers. A null
// response means the exchange failed, whereas an HTTP error such as 404 is still a Response with
// its own status.
class Result {
public:
  // Takes ownership of the response. Passing a null pointer is the way to build a failed result.
  Result(std::unique_ptr<Response> &&res, Error err,
         Headers &&request_headers = Headers{})
      : res_(std::move(res)), err_(err),
        request_headers_(std::move(request_headers)) {}
  // Response
  operator bool() const { return res_ != nullptr; }
  // Allows comparison with nullptr as if the result were a pointer, alongside the conversion to
  // bool.
  bool operator==(std::nullptr_t) const { return res_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return res_ != nullptr; }
  // Dereferences without a check, so the caller must first confirm that a response is present. The
  // star and arrow operators carry the same precondition.
  const Response &value() const { return *res_; }
  Response &value() { return *res_; }
  const Response &operator*() const { return *res_; }
  Response &operator*() { return *res_; }
  const Response *operator->() const { return res_.get(); }
  Response *operator->() { return res_.get(); }

  // Error
  Error error() const { return err_; }

  // Request Headers
  bool has_request_header(const std::string &key) const;
  std::string get_request_header_value(const std::string &key,
                                       size_t id = 0) const;
  // Same lookup as on Request and Response, with 0 standing for a missing header.
  template <typename T>
  T get_request_header_value(const std::string &key, size_t id = 0) const;
  size_t get_request_header_value_count(const std::string &key) const;

private:
  // Sole ownership makes Result movable but not copyable, and references obtained from value() are
  // valid no longer than this object holds the response.
  std::unique_ptr<Response> res_;
  Error err_;
  Headers request_headers_;
};

// The working client for one host and port. It holds a single current connection, the settings and
// the locks, and its virtual functions mark the steps where TLS behaves differently.
class ClientImpl {
public:
  explicit ClientImpl(const std::string &host);

  explicit ClientImpl(const std::string &host, int port);

  explicit ClientImpl(const std::string &host, int port,
                      const std::string &client_cert_path,
                      const std::string &client_key_path);

  // Virtual because Client holds its implementation through a ClientImpl pointer, and deleting a
  // derived client that way needs it.
  virtual ~ClientImpl();

  virtual bool is_valid() const;

  // The Get overloads combine optional headers, a progress callback and receivers. A
  // ContentReceiver takes the body in pieces, and a ResponseHandler takes a Response before a
  // receiver is given content, which is why the two are passed in that order.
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
  Result Get(const std::string &path, ResponseHandler response_handler,
             ContentReceiver content_receiver, Progress progress);
  Result Get(const std::string &path, const Headers &headers,
             ResponseHandler response_handler, ContentReceiver content_receiver,
             Progress progress);

  // Parameters are given apart from the path, so the caller does not have to build the query
  // string by hand.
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
  // An explicit length lets the body hold zero bytes. The pointer has to stay valid for the
  // duration of the call.
  Result Post(const std::string &path, const char *body, size_t content_length,
              const std::string &content_type);
  Result Post(const std::string &path, const Headers &headers, const char *body,
              size_t content_length, const std::string &content_type);
  Result Post(const std::string &path, const std::string &body,
              const std::string &content_type);
  Result Post(const std::string &path, const Headers &headers,
              const std::string &body, const std::string &content_type);
  // With a known length the size can be announced before the first byte is sent. The overload
  // without a length is for bodies whose end is discovered while producing them.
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
  // Lets the caller fix the boundary text. It must not occur inside the parts, and
  // Error::UnsupportedMultipartBoundaryChars exists for text with characters that are not
  // accepted.
  Result Post(const std::string &path, const Headers &headers,
              const MultipartFormDataItems &items, const std::string &boundary);
  // Mixes parts held in memory with parts produced on demand, which avoids loading large files
  // before sending.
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

  // Takes the request by non-const reference and may change it, so do not assume that the object
  // is untouched afterwards. The overload below accepts a const request and packs the outcome into
  // a Result.
  bool send(Request &req, Response &res, Error &error);
  Result send(const Request &req);

  size_t is_socket_open() const;

  // Exposes the raw handle, which may be INVALID_SOCKET when no connection is open. The client
  // still owns it, so callers must not close it.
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
  void set_ca_cert_path(const std::string &ca_cert_file_path,
                        const std::string &ca_cert_dir_path = std::string());
  // Takes a raw OpenSSL store pointer. This function is not virtual and SSLClient declares one of
  // the same name, so the version that runs depends on the static type used for the call.
  void set_ca_cert_store(X509_STORE *ca_cert_store);
#endif

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  void enable_server_certificate_verification(bool enabled);
#endif

  void set_logger(Logger logger);

protected:
  // Keeps the handle and its TLS session together, so that they can be passed to the connect and
  // shutdown steps as one unit.
  struct Socket {
    socket_t sock = INVALID_SOCKET;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    SSL *ssl = nullptr;
#endif

    // Tells whether a handle is stored, not whether the peer is still there. A connection dropped
    // by the other side still counts as open until the handle is reset.
    bool is_open() const { return sock != INVALID_SOCKET; }
  };

  // Takes the request as an rvalue, so the convenience methods can give up the one they built
  // without copying its body.
  Result send_(Request &&req);

  // SSLClient overrides this to extend plain connecting. A failure is reported through the return
  // value together with the error argument.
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

  // Works on any Stream, which is how plain and TLS connections share one request path.
  bool process_request(Stream &strm, Request &req, Response &res,
                       bool close_connection, Error &error);

  bool write_content_with_provider(Stream &strm, const Request &req,
                                   Error &error);

  // Copies from another client, which is useful when a second client must act with the same
  // configuration, while the const host and port of this one stay as they were built.
  void copy_settings(const ClientImpl &rhs);

  // Socket endoint information
  const std::string host_;
  // Host and port are const, so a client stays bound to one endpoint and cannot be assigned to.
  // Create a new client to reach a different host.
  const int port_;
  const std::string host_and_port_;

  // Current open socket
  Socket socket_;
  // Mutable so that const queries such as is_socket_open can lock it. It protects the socket and
  // the counters below, and is separate from request_mutex_ so that stopping or querying need not
  // wait for a whole request.
  mutable std::mutex socket_mutex_;
  // Recursive so that a thread which already holds it can send again, for example from within the
  // handling of its own request, where an ordinary mutex would deadlock.
  std::recursive_mutex request_mutex_;

  // These are all protected under socket_mutex
  size_t socket_requests_in_flight_ = 0;
  // A default-constructed id matches no running thread and so means that nobody owns the requests
  // in flight.
  std::thread::id socket_requests_are_from_thread_ = std::thread::id();
  // Lets a stop request be recorded while another thread is using the socket, so that the close
  // can wait until that use has ended.
  bool socket_should_be_closed_when_request_is_done_ = false;

  // Hostname-IP map
  std::map<std::string, std::string> addr_map_;

  // Default headers
  Headers default_headers_;

  // Settings
  std::string client_cert_path_;
  std::string client_key_path_;

  // The connect timeout starts at 300 seconds and the read and write timeouts at 5, so a host that
  // does not answer can hold the caller far longer than a slow reply.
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
  // Null means no extra options are applied by default. Code that uses it must test it first.
  SocketOptions socket_options_ = nullptr;

  bool compress_ = false;
  bool decompress_ = true;

  std::string interface_;

  std::string proxy_host_;
  // Stays at -1, which is not a valid port, until set_proxy supplies a real one.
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

  // A raw pointer that is null until a store is supplied.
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
  // Both content provider types are parameters here, so the overloads for raw bodies, sized
  // content and unsized content can share one routine. A caller fills in the source that applies
  // and leaves the others empty.
  std::unique_ptr<Response> send_with_content_provider(
      Request &req, const char *body, size_t content_length,
      ContentProvider content_provider,
      ContentProviderWithoutLength content_provider_without_length,
      const std::string &content_type, Error &error);
  Result send_with_content_provider(
      const std::string &method, const std::string &path,
      const Headers &headers, const char *body, size_t content_length,
      ContentProvider content_provider,
      ContentProviderWithoutLength content_provider_without_length,
      const std::string &content_type);
  // Merges in-memory items and on-demand items into one provider without a length, since the size
  // of the on-demand parts is not known beforehand.
  ContentProviderWithoutLength get_multipart_content_provider(
      const std::string &boundary, const MultipartFormDataItems &items,
      const MultipartFormDataProviderItems &provider_items);

  std::string adjust_host_string(const std::string &host) const;

  // Wraps the socket in a suitable Stream and gives it to the callback. SSLClient overrides it to
  // supply an encrypted one, and the callback does not notice the difference.
  virtual bool process_socket(const Socket &socket,
                              std::function<bool(Stream &strm)> callback);
  virtual bool is_ssl() const;
};

// Front end that holds the real client behind a pointer, so that a plain or a TLS implementation
// can be chosen at run time. Its interface mirrors ClientImpl, so a method added there needs a
// counterpart here to be reachable.
class Client {
public:
  // Universal interface
  explicit Client(const std::string &scheme_host_port);

  explicit Client(const std::string &scheme_host_port,
                  const std::string &client_cert_path,
                  const std::string &client_key_path);

  // HTTP only interface
  explicit Client(const std::string &host, int port);

  explicit Client(const std::string &host, int port,
                  const std::string &client_cert_path,
                  const std::string &client_key_path);

  // Moves the implementation pointer across and leaves the source without one, so a moved-from
  // Client must not be used for requests. Declaring this also removes copying.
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

  // A custom store belongs to the TLS side, so it has an effect when the underlying client is a
  // TLS one.
  void set_ca_cert_store(X509_STORE *ca_cert_store);

  // Returns OpenSSL's verification code, in which 0 stands for success.
  long get_openssl_verify_result() const;

  SSL_CTX *ssl_context() const;
#endif

private:
  // Sole owner of the implementation. The timeout templates near the end of the header go through
  // it without a null check.
  std::unique_ptr<ClientImpl> cli_;

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // Remembers which kind of implementation cli_ points to, so that TLS calls can tell whether a
  // cast to SSLClient is valid.
  bool is_ssl_ = false;
#endif
};

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// Server variant that reuses the routing and request handling of Server and replaces the handling
// of accepted sockets. Its SSL_CTX is shared by the connections, so certificates and verification
// settings are set up once.
class SSLServer : public Server {
public:
  // Loads the key material from files. The client CA arguments are optional and serve to check
  // certificates presented by clients.
  SSLServer(const char *cert_path, const char *private_key_path,
            const char *client_ca_cert_file_path = nullptr,
            const char *client_ca_cert_dir_path = nullptr,
            const char *private_key_password = nullptr);

  SSLServer(X509 *cert, EVP_PKEY *private_key,
            X509_STORE *client_ca_cert_store = nullptr);

  // Hands the context to the callback for custom setup, and the callback returns a bool to say
  // whether that worked. Check is_valid before listening.
  SSLServer(
      const std::function<bool(SSL_CTX &ssl_ctx)> &setup_ssl_ctx_callback);

  ~SSLServer() override;

  bool is_valid() const override;

  SSL_CTX *ssl_context() const;

private:
  bool process_and_close_socket(socket_t sock) override;

  SSL_CTX *ctx_;
  // Guards the shared context, because connections are handled on several queue threads.
  std::mutex ctx_mutex_;
};

// Adds TLS to ClientImpl by overriding the connect, shutdown and socket processing steps. The rest
// of the request logic comes from the base class.
class SSLClient : public ClientImpl {
public:
  explicit SSLClient(const std::string &host);

  explicit SSLClient(const std::string &host, int port);

  explicit SSLClient(const std::string &host, int port,
                     const std::string &client_cert_path,
                     const std::string &client_key_path);

  // Accepts a certificate and key already in memory, which avoids the file paths the overload
  // above needs.
  explicit SSLClient(const std::string &host, int port, X509 *client_cert,
                     EVP_PKEY *client_key);

  ~SSLClient() override;

  bool is_valid() const override;

  // Hides the non-virtual base function of the same name. Call it on an SSLClient and not through
  // a ClientImpl reference, or the base version runs.
  void set_ca_cert_store(X509_STORE *ca_cert_store);

  long get_openssl_verify_result() const;

  SSL_CTX *ssl_context() const;

private:
  bool create_and_connect_socket(Socket &socket, Error &error) override;
  void shutdown_ssl(Socket &socket, bool shutdown_gracefully) override;
  // The flag chooses between a shutdown that takes part in the TLS closing exchange and a quicker
  // one. It is a non-virtual helper, so it can also be called where virtual dispatch is unwanted,
  // such as during destruction.
  void shutdown_ssl_impl(Socket &socket, bool shutdown_socket);

  bool process_socket(const Socket &socket,
                      std::function<bool(Stream &strm)> callback) override;
  bool is_ssl() const override;

  // Reaching a TLS host through a proxy needs a plain-text exchange with the proxy before the
  // handshake. The response and success flag are separate outputs because the proxy can answer
  // with a refusal.
  bool connect_with_proxy(Socket &sock, Response &res, bool &success,
                          Error &error);
  bool initialize_ssl(Socket &socket, Error &error);

  bool load_certs();

  // Checks that the certificate belongs to the host, which is a separate question from whether its
  // chain is trusted. The two helpers below look at the alternative names and at the common name.
  bool verify_host(X509 *server_cert) const;
  bool verify_host_with_subject_alt_name(X509 *server_cert) const;
  bool verify_host_with_common_name(X509 *server_cert) const;
  // The pattern comes with a length, so it need not end in a zero byte and the length must be
  // respected when comparing.
  bool check_host_name(const char *pattern, size_t pattern_len) const;

  SSL_CTX *ctx_;
  std::mutex ctx_mutex_;
  // With std::call_once, loading certificates completes once per client even if several threads
  // connect at the same time. Its presence also makes the class impossible to copy or move.
  std::once_flag initialize_cert_;

  // Holds the host name as a list of strings, so that a certificate pattern can be compared with
  // it label by label.
  std::vector<std::string> host_components_;

  // Starts at 0, which is OpenSSL's code for success, so the value says nothing until a handshake
  // has been verified.
  long verify_result_ = 0;

  // Gives ClientImpl access to the private members of this derived class.
  friend class ClientImpl;
};
#endif

/*
 * Implementation of template methods.
 */

namespace detail {

// Splits a chrono duration into the pair used by the timeout setters and passes both to the
// callback. For example, 1500 milliseconds become 1 second and 500000 microseconds.
template <typename T, typename U>
inline void duration_to_sec_and_usec(const T &duration, U callback) {
  // The cast truncates toward zero, so the microseconds computed next are the remainder and stay
  // below one million in size. For a negative duration both parts come out negative or zero.
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  // Subtracting the whole seconds first keeps them from being counted twice. Anything finer than a
  // microsecond is dropped, so 900 nanoseconds give 0 and 0.
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(
                  duration - std::chrono::seconds(sec))
                  .count();
  callback(static_cast<time_t>(sec), static_cast<time_t>(usec));
}

template <typename T>
inline T get_header_value(const Headers & /*headers*/,
                          const std::string & /*key*/, size_t /*id*/ = 0,
                          uint64_t /*def*/ = 0) {}

// Reads a header as an unsigned decimal number. This is the specialization that performs the
// lookup, and def is returned when the chosen entry does not exist.
template <>
inline uint64_t get_header_value<uint64_t>(const Headers &headers,
                                           const std::string &key, size_t id,
                                           uint64_t def) {
  // Finds the run of entries whose names match without regard to case. If there are none, both
  // ends are equal and the default is returned.
  auto rng = headers.equal_range(key);
  auto it = rng.first;
  // With two matching headers, id 1 selects the second, while id 2 lands on the end of the run and
  // yields the default.
  std::advance(it, static_cast<ssize_t>(id));
  if (it != rng.second) {
    // Parsing stops at the first character that is not a digit, so 12abc gives 12 and plain text
    // gives 0. A number too large for the type gives the largest value strtoull can return.
    return std::strtoull(it->second.data(), nullptr, 10);
  }
  return def;
}

} // namespace detail

template <typename T>
inline T Request::get_header_value(const std::string &key, size_t id) const {
  return detail::get_header_value<T>(headers, key, id, 0);
}

template <typename T>
inline T Response::get_header_value(const std::string &key, size_t id) const {
  return detail::get_header_value<T>(headers, key, id, 0);
}

template <typename... Args>
inline ssize_t Stream::write_format(const char *fmt, const Args &...args) {
  // Size of the stack buffer, which spares short output a heap allocation.
  const auto bufsiz = 2048;
  std::array<char, bufsiz> buf{};

  // Returns the length the full text needs, even when it did not fit, and that is what the size
  // test below relies on. The limit is one less than the buffer size.
  auto sn = snprintf(buf.data(), buf.size() - 1, fmt, args...);
  // Nothing is sent for an empty result, and a negative value from a formatting failure is passed
  // back to the caller.
  if (sn <= 0) { return sn; }

  auto n = static_cast<size_t>(sn);

  // The limit given to snprintf is 2047 bytes including the final zero, so at most 2046 characters
  // fit. A length of 2047 or more means the text was cut and must be formatted again.
  if (n >= buf.size() - 1) {
    std::vector<char> glowable_buf(buf.size());

    // The condition is true on entry, so the text is formatted at least once into the larger
    // buffer. For 5000 characters the size goes from 2048 to 4096, which is still too small, and
    // then to 8192, where the loop ends.
    while (n >= glowable_buf.size() - 1) {
      glowable_buf.resize(glowable_buf.size() * 2);
      n = static_cast<size_t>(
          snprintf(&glowable_buf[0], glowable_buf.size() - 1, fmt, args...));
    }
    // Sends n bytes, so the terminating zero stays out of the output.
    return write(&glowable_buf[0], n);
  } else {
    return write(buf.data(), n);
  }
}

// Results of setsockopt are ignored, so a system that refuses an option still gets a usable
// socket, just without that option.
inline void default_socket_options(socket_t sock) {
  int yes = 1;
#ifdef _WIN32
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char *>(&yes),
             sizeof(yes));
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<char *>(&yes), sizeof(yes));
#else
#ifdef SO_REUSEPORT
  // Preferred where the platform defines it. It lets several sockets bind the same address and
  // port as long as each of them sets the option, so a second server on the same port may start
  // without an error.
  setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, reinterpret_cast<void *>(&yes),
             sizeof(yes));
#else
  // Fallback for systems without the option above. It allows a restart to bind a port whose old
  // connections are still in the TIME_WAIT state.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<void *>(&yes),
             sizeof(yes));
#endif
#endif
}

template <class Rep, class Period>
inline Server &
Server::set_read_timeout(const std::chrono::duration<Rep, Period> &duration) {
  // The lambda runs before the helper returns, so capturing by reference is valid. Calling with
  // two time_t values selects the plain overload and not this template, so there is no recursion.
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

// The names match the enumerators exactly, which makes them easy to search for. The text is for
// messages and logs, so use the enum itself for decisions.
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
  default: break;
  }

  // Reached for a value outside the enumeration, for instance one produced by a cast from an
  // integer.
  return "Invalid";
}

// Prints the name followed by the number, so Error::Connection appears as Connection (2).
inline std::ostream &operator<<(std::ostream &os, const Error &obj) {
  os << to_string(obj);
  os << " (" << static_cast<std::underlying_type<Error>::type>(obj) << ')';
  return os;
}

template <typename T>
inline T Result::get_request_header_value(const std::string &key,
                                          size_t id) const {
  return detail::get_header_value<T>(request_headers_, key, id, 0);
}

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

template <class Rep, class Period>
inline void Client::set_connection_timeout(
    const std::chrono::duration<Rep, Period> &duration) {
  // The implementation repeats the same template, so the split into seconds and microseconds
  // happens there and this layer just passes the duration on.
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

void hosted_at(const std::string &hostname, std::vector<std::string> &addrs);

std::string append_query_params(const std::string &path, const Params &params);

// Returns a name and value pair, which is the element form of Headers, so the result can be
// inserted directly or placed in an initializer list.
std::pair<std::string, std::string> make_range_header(Ranges ranges);

// The is_proxy flag separates credentials meant for a proxy from those meant for the target
// server, as HTTP uses different header names for the two.
std::pair<std::string, std::string>
make_basic_authentication_header(const std::string &username,
                                 const std::string &password,
                                 bool is_proxy = false);

namespace detail {

std::string encode_query_param(const std::string &value);

// A plus sign means a space in form data and query strings but is an ordinary character in a path,
// so the caller has to say which rule applies.
std::string decode_url(const std::string &s, bool convert_plus_to_space);

void read_file(const std::string &path, std::string &out);

std::string trim_copy(const std::string &s);

// Works on a pair of pointers and reports pieces as pointer pairs too, so the text need not be
// copied or end in a zero byte. The callback must not keep the pointers beyond the life of the
// source text.
void split(const char *b, const char *e, char d,
           std::function<void(const char *, const char *)> fn);

bool process_client_socket(socket_t sock, time_t read_timeout_sec,
                           time_t read_timeout_usec, time_t write_timeout_sec,
                           time_t write_timeout_usec,
                           std::function<bool(Stream &)> callback);

// A free function that takes the settings one by one, so it does not depend on ClientImpl. The
// caller must compare the result with INVALID_SOCKET and owns the socket when it is valid.
socket_t create_client_socket(
    const std::string &host, const std::string &ip, int port,
    int address_family, bool tcp_nodelay, SocketOptions socket_options,
    time_t connection_timeout_sec, time_t connection_timeout_usec,
    time_t read_timeout_sec, time_t read_timeout_usec, time_t write_timeout_sec,
    time_t write_timeout_usec, const std::string &intf, Error &error);

// Plain overload that yields text. Writing the template argument, as in
// get_header_value<uint64_t>, selects the numeric version instead. The default of nullptr has to
// be considered before the result is turned into a std::string.
const char *get_header_value(const Headers &headers, const std::string &key,
                             size_t id = 0, const char *def = nullptr);

std::string params_to_query_str(const Params &params);

void parse_query_text(const std::string &s, Params &params);

bool parse_range_header(const std::string &s, Ranges &ranges);

int close_socket(socket_t sock);

ssize_t send_socket(socket_t sock, const void *ptr, size_t size, int flags);

ssize_t read_socket(socket_t sock, void *ptr, size_t size, int flags);

enum class EncodingType { None = 0, Gzip, Brotli };

EncodingType encoding_type(const Request &req, const Response &res);

// Stream implementation backed by a string and not by a socket, so code written against Stream can
// produce its output in memory, to be fetched with get_buffer.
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

  const std::string &get_buffer() const;

private:
  std::string buffer;
  size_t position = 0;
};

// Common interface for body encoders. Input may arrive in several calls and output goes to the
// callback, so a body need not be held in memory twice.
class compressor {
public:
  virtual ~compressor() = default;

  typedef std::function<bool(const char *data, size_t data_len)> Callback;
  // Set last on the final piece so that the encoder can write out what it still holds along with
  // any trailer. Without it the output would be incomplete.
  virtual bool compress(const char *data, size_t data_length, bool last,
                        Callback callback) = 0;
};

// Counterpart of compressor. It takes no last flag, because the compressed formats mark their own
// end.
class decompressor {
public:
  virtual ~decompressor() = default;

  // Setting up a decoder can fail, and a constructor has no return value, so callers must ask here
  // before the first decompress call.
  virtual bool is_valid() const = 0;

  typedef std::function<bool(const char *data, size_t data_len)> Callback;
  virtual bool decompress(const char *data, size_t data_length,
                          Callback callback) = 0;
};

// Implements the interface without an encoding, so sending code can use one path whether or not
// compression was agreed.
class nocompressor : public compressor {
public:
  virtual ~nocompressor() = default;

  bool compress(const char *data, size_t data_length, bool /*last*/,
                Callback callback) override;
};

#ifdef CPPHTTPLIB_ZLIB_SUPPORT
// Keeps one zlib stream across calls, so one object serves one body and its pieces must arrive in
// order. Do not copy it, because zlib's internal state is tied to the original z_stream.
class gzip_compressor : public compressor {
public:
  gzip_compressor();
  ~gzip_compressor();

  bool compress(const char *data, size_t data_length, bool last,
                Callback callback) override;

private:
  // Records whether zlib accepted the stream setup. It is false until then.
  bool is_valid_ = false;
  z_stream strm_;
};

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
class brotli_compressor : public compressor {
public:
  brotli_compressor();
  ~brotli_compressor();

  bool compress(const char *data, size_t data_length, bool last,
                Callback callback) override;

private:
  // State allocated by the Brotli library, which has to be freed with that library's own destroy
  // function.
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
  // Holds the last decoder result between calls, so that a later call can tell whether more input
  // is expected or decoding has ended or failed.
  BrotliDecoderResult decoder_r;
  BrotliDecoderState *decoder_s = nullptr;
};
#endif

// NOTE: until the read size reaches `fixed_buffer_size`, use `fixed_buffer`
// to store data. The call can set memory on stack for performance.
class stream_line_reader {
public:
  // The caller supplies the first buffer, typically a local array, and must keep it and the stream
  // alive as long as the reader, which stores a reference and a pointer to them.
  stream_line_reader(Stream &strm, char *fixed_buffer,
                     size_t fixed_buffer_size);
  // Points into whichever buffer is in use, so the pointer should be treated as invalid after the
  // next getline.
  const char *ptr() const;
  size_t size() const;
  bool end_with_crlf() const;
  bool getline();

private:
  void append(char c);

  Stream &strm_;
  char *fixed_buffer_;
  const size_t fixed_buffer_size_;
  // Bytes used in the fixed buffer so far. It starts at 0 and must stay within fixed_buffer_size_,
  // with space left for the terminating zero that a C string needs.
  size_t fixed_buffer_used_size_ = 0;
  // Takes over for lines longer than the fixed buffer. While it is empty, the fixed buffer is the
  // one that counts.
  std::string glowable_buffer_;
};

} // namespace detail


} // namespace httplib

#if defined(_WIN32) && defined(CPPHTTPLIB_USE_POLL)
#undef poll
#endif

#endif // CPPHTTPLIB_HTTPLIB_H
