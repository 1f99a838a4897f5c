// A check of the Windows dependency prefix, not of kelvo: every library the
// product links is used once through its static build, and every Windows call
// the product's platform layer relies on is made, under wine. Each check
// prints "ok NAME" or "FAIL NAME: why"; the exit status is the count of
// failures.
//
//   windows_probe.exe WORK_DIR
//
// WORK_DIR holds "url", the address of an `openssl s_server -www`, and
// "ca.pem", the CA that signed its certificate; the file checks write in its
// empty subfolder "files".
// `windows_probe.exe --child` is the child process of the pipe check.
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>
#include <wincred.h>

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <expat.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sodium.h>
#include <tl/expected.hpp>
#include <yaml.h>
#include <zlib.h>
#include <zstd.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>
// This must stand before the include. It makes toml++ compile its functions into this file, so
// there is no separate toml++ library to link.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Empty when the check passed, else what went wrong.
using Check = std::function<std::string()>;

// The error code is read when this is called, and most later Windows calls may overwrite it. Call
// it straight after the call that failed, before any clean-up such as CloseHandle.
std::string lastError(const char* what) {
  return fmt::format("{} failed, GetLastError {}", what, GetLastError());
}

// UTF-8 to UTF-16 in two calls: the first has no output buffer and returns the number of wide
// characters, the second fills a string of that size. The two bytes of "é" give one wide
// character. The length is passed explicitly, so no terminating zero is counted, and empty text
// returns early because the conversion fails on a length of 0.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

// libcurl calls this once for each piece of the body, so it appends and does not assign. It must
// return the number of bytes it was given, since any other number makes libcurl abort the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// HTTPS through libcurl and OpenSSL: the server's certificate verifies
// against the CA file, and the same request without it is refused.
std::string checkHttps(const std::string& url, const std::string& ca) {
  // Each request gets a handle of its own. Connections are kept in the handle, so sharing one
  // would let the request without the CA reuse the connection already verified with it, and the
  // refusal would never be tested.
  auto fetch = [&](bool withCa, std::string& body, long& status) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // The option call is variadic and reads this argument as a long, hence the L suffix.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    if (withCa) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    else curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    CURLcode rc = curl_easy_perform(c);
    // The status is read before the clean-up frees the handle. It is 0 when no response arrived,
    // as after a failed handshake.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    return rc;
  };
  std::string body;
  long status = 0;
  CURLcode rc = fetch(true, body, status);
  if (rc != CURLE_OK) return fmt::format("with the CA: {}", curl_easy_strerror(rc));
  // An HTTP error status is still CURLE_OK, as nothing asks libcurl to treat it as a failure. The
  // status and a word from the server's page are therefore checked as well.
  if (status != 200 || body.find("s_server") == std::string::npos)
    return fmt::format("with the CA: status {}, {} bytes", status, body.size());
  std::string refused;
  rc = fetch(false, refused, status);
  // Two results count as a refusal: the certificate did not verify, or the CA file could not be
  // loaded. A success or a timeout is reported with its code.
  if (rc != CURLE_PEER_FAILED_VERIFICATION && rc != CURLE_SSL_CACERT_BADFILE)
    return fmt::format("without the CA: {} ({})", int(rc), curl_easy_strerror(rc));
  return {};
}

// OpenSSL's compiled-in folders must be Windows paths only administrators
// write, not the build machine's prefix.
std::string checkOpenssl() {
  // The buffer has room for the largest digest OpenSSL offers. The call sets len to the real size,
  // 32 bytes for SHA-256, which gives 64 hex digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr)) return "EVP_Digest";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  if (hex != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") return "sha256 " + hex;
  // The returned text has a label in front of the path, so the folder is searched for inside it
  // and not compared from the start. When it is not found, the text itself becomes the failure
  // message.
  std::string dir = OpenSSL_version(OPENSSL_DIR);
  if (dir.find("C:/Program Files/") == std::string::npos) return dir;
  std::string modules = OpenSSL_version(OPENSSL_MODULES_DIR);
  if (modules.find("C:/Program Files/") == std::string::npos) return modules;
  return {};
}

std::string checkAsio() {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  // Port 0 lets the system choose a free port, and the client asks the acceptor which one it got.
  // The acceptor already listens when its constructor returns, so the client may connect before
  // the thread reaches accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string echoed;
  // The calls on both sides are blocking, so nobody has to run the io_context. The server needs a
  // thread of its own because accept and read wait for the client.
  std::thread server([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    char buf[4];
    // This read returns only when the buffer is full, so the four bytes of "ping" may arrive in
    // pieces.
    asio::read(s, asio::buffer(buf));
    asio::write(s, asio::buffer(buf));
  });
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::write(client, asio::buffer("ping", 4));
  char buf[4];
  asio::read(client, asio::buffer(buf));
  // The thread uses locals of this function by reference and must end before they go. Destroying a
  // thread that was not joined would also terminate the program.
  server.join();
  echoed.assign(buf, 4);
  return echoed == "ping" ? "" : "echoed " + echoed;
}

// Shared input of the compression checks, built before main runs: 200 numbered lines, 5690 bytes
// in all, alike enough to compress well.
const std::string kText = [] {
  std::string s;
  for (int i = 0; i < 200; ++i) s += fmt::format("line {} of the probe's text\n", i);
  return s;
}();

std::string checkZstd() {
  // The bound is the worst case for this input size, so compression cannot fail for want of room.
  std::vector<char> z(ZSTD_compressBound(kText.size()));
  size_t n = ZSTD_compress(z.data(), z.size(), kText.data(), kText.size(), 3);
  // Sizes and errors come back in the same unsigned number, so it has to be tested with
  // ZSTD_isError before it is used as a length.
  if (ZSTD_isError(n)) return ZSTD_getErrorName(n);
  std::string back(kText.size(), '\0');
  size_t m = ZSTD_decompress(back.data(), back.size(), z.data(), n);
  // The output string has its full length from the start. If fewer bytes were decompressed, zeros
  // would remain at its end and the comparison would fail.
  if (ZSTD_isError(m) || back != kText) return "round trip";
  return {};
}

// libdeflate compresses, zlib reads it back: the two agree on the format.
std::string checkDeflate() {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<unsigned char> z(libdeflate_zlib_compress_bound(c, kText.size()));
  // The zlib form, with its header and checksum, is the one uncompress expects; raw deflate or
  // gzip output would be refused there. A result of 0 means that the output did not fit.
  size_t n = libdeflate_zlib_compress(c, kText.data(), kText.size(), z.data(), z.size());
  libdeflate_free_compressor(c);
  if (n == 0) return "libdeflate_zlib_compress";
  std::string back(kText.size(), '\0');
  // This goes in as the room available and comes out as the number of bytes written.
  uLongf len = back.size();
  if (uncompress(reinterpret_cast<Bytef*>(back.data()), &len, z.data(), n) != Z_OK || back != kText)
    return "zlib uncompress";
  return {};
}

std::string checkSodium() {
  // A negative result is the only failure: sodium_init returns 0 the first time and 1 when the
  // library was already set up.
  if (sodium_init() < 0) return "sodium_init";
  unsigned char key[crypto_secretbox_KEYBYTES], nonce[crypto_secretbox_NONCEBYTES];
  crypto_secretbox_keygen(key);
  randombytes_buf(nonce, sizeof nonce);
  const std::string msg = "secret";
  // The box holds the authentication code as well as the text: 6 bytes of message and 16 of code
  // make 22.
  std::vector<unsigned char> box(msg.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(box.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), nonce, key);
  std::string back(msg.size(), '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(back.data()), box.data(), box.size(), nonce, key) != 0 ||
      back != msg)
    return "secretbox round trip";
  // One flipped bit in the first byte, which belongs to the authentication code. Opening must now
  // fail, which shows that the code is really checked.
  box[0] ^= 1;
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(back.data()), box.data(), box.size(), nonce, key) == 0)
    return "a forged box opened";
  return {};
}

// A pax tar written to memory through each compression filter kelvo reads
// and read back through it: libarchive found zlib, zstd, liblzma, bzip2 and
// lz4 in the prefix.
std::string checkArchive() {
  struct Filter {
    const char* name;
    int (*add)(archive*);
    int code;
  };
  const Filter filters[] = {
      {"gzip", archive_write_add_filter_gzip, ARCHIVE_FILTER_GZIP},
      {"zstd", archive_write_add_filter_zstd, ARCHIVE_FILTER_ZSTD},
      {"xz", archive_write_add_filter_xz, ARCHIVE_FILTER_XZ},
      {"bzip2", archive_write_add_filter_bzip2, ARCHIVE_FILTER_BZIP2},
      {"lz4", archive_write_add_filter_lz4, ARCHIVE_FILTER_LZ4},
  };
  for (const Filter& f : filters) {
    // 1 MiB is ample for the 5690 bytes of text with the tar headers and padding, even if a filter
    // saved nothing.
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    archive* w = archive_write_new();
    archive_write_set_format_pax_restricted(w);
    if (f.add(w) != ARCHIVE_OK) return fmt::format("{} filter: {}", f.name, archive_error_string(w));
    archive_write_open_memory(w, buf.data(), buf.size(), &used);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "dir/probe.txt");
    // The tar header states the size before the data, so it must be set before the header is
    // written.
    archive_entry_set_size(e, la_int64_t(kText.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(w, e);
    archive_write_data(w, kText.data(), kText.size());
    archive_entry_free(e);
    // Closing writes the end of the tar and flushes the filter. Only then does used cover the
    // whole archive, so reading has to wait for it.
    archive_write_close(w);
    archive_write_free(w);

    archive* r = archive_read_new();
    // All filters are enabled and libarchive recognises the right one from the bytes. The filter
    // is not named here, so the check of its code below is a real test.
    archive_read_support_filter_all(r);
    archive_read_support_format_tar(r);
    std::string result;
    archive_entry* got = nullptr;
    if (archive_read_open_memory(r, buf.data(), used) != ARCHIVE_OK || archive_read_next_header(r, &got) != ARCHIVE_OK) {
      result = archive_error_string(r);
    } else {
      std::string data(size_t(archive_entry_size(got)), '\0');
      archive_read_data(r, data.data(), data.size());
      if (std::string(archive_entry_pathname(got)) != "dir/probe.txt" || data != kText) result = "entry differs";
      // Filter 0 is the one nearest to the tar format. The data alone would not show which filter
      // was used, so its code is compared with that of the one added on writing.
      if (archive_filter_code(r, 0) != f.code) result = "read through another filter";
    }
    // The entry belongs to the reader, so its path and size are used before this call frees both.
    archive_read_free(r);
    if (!result.empty()) return fmt::format("{}: {}", f.name, result);
  }
  return {};
}

std::string checkYaml() {
  const std::string doc = "name: probe\nlist: [1, 2, 3]\n";
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  // The parser keeps a pointer to the text and does not copy it, so doc must outlive the parser.
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
  int scalars = 0;
  bool done = false, failed = false;
  while (!done && !failed) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&p, &ev)) {
      failed = true;
      break;
    }
    if (ev.type == YAML_SCALAR_EVENT) ++scalars;
    // The type is read before the event is deleted, because deleting clears it. The end-of-stream
    // event is what finishes the loop for a valid document.
    done = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
  }
  yaml_parser_delete(&p);
  // The six scalars are name, probe, list, 1, 2 and 3; keys count as well as values.
  if (failed || scalars != 6) return fmt::format("{} scalars", scalars);
  return {};
}

std::string checkRe2() {
  std::string name;
  int n = 0;
  // The whole text must match, \p{L} uses RE2's Unicode tables, and the second group is converted
  // from text to the number 42.
  if (!RE2::FullMatch("kelvo-42", R"((\p{L}+)-(\d+))", &name, &n) || name != "kelvo" || n != 42) return "FullMatch";
  if (RE2::FullMatch("kelvo", "[[:digit:]]+")) return "matched digits";
  return {};
}

std::string checkExpat() {
  XML_Parser p = XML_ParserCreate(nullptr);
  int elements = 0;
  XML_SetUserData(p, &elements);
  // A lambda without captures converts to the plain function pointer that Expat takes, so the
  // counter reaches it through the user data pointer.
  XML_SetStartElementHandler(p, [](void* d, const XML_Char*, const XML_Char**) { ++*static_cast<int*>(d); });
  const std::string doc = "<ListBucketResult><Contents><Key>a</Key></Contents></ListBucketResult>";
  // The final 1 says that this is the whole document, so an element left open would be an error.
  // The three start tags are ListBucketResult, Contents and Key.
  bool ok = XML_Parse(p, doc.data(), int(doc.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok && elements == 3 ? "" : fmt::format("{} elements", elements);
}

std::string checkHeaderOnly() {
  auto j = nlohmann::json::parse(R"({"kind":"Probe","items":[1,2]})");
  if (j["kind"] != "Probe" || j["items"].size() != 2) return "nlohmann::json";
  // Bad text makes this parser throw, as it does the JSON one above. There is no handler here,
  // since main turns an exception into a FAIL line.
  auto t = toml::parse("[context]\nname = \"dev\"\n");
  if (t["context"]["name"].value_or(std::string()) != "dev") return "toml++";
  tl::expected<int, std::string> e = tl::make_unexpected(std::string("no"));
  if (e || e.error() != "no") return "tl::expected";
  if (fmt::format("{:>5}|{}", 42, "x") != "   42|x") return "fmt";
  return {};
}

// The console-mode query that decides whether output is a terminal: it
// fails on a file, as on the redirected standard output of this run.
std::string checkConsoleMode(const std::wstring& dir) {
  std::wstring path = dir + L"\\console.txt";
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return lastError("CreateFileW");
  DWORD mode = 0;
  BOOL isConsole = GetConsoleMode(f, &mode);
  CloseHandle(f);
  if (isConsole) return "GetConsoleMode succeeded on a file";
  // This part relies on how the probe is started: run by hand with its output on a console, the
  // query succeeds and the check fails.
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) return "GetConsoleMode succeeded on redirected output";
  return {};
}

// A generic credential in the form the keyring uses: target "service:context",
// user name the context.
std::string checkCredentials() {
  std::wstring target = L"kelvo-probe:dev", user = L"dev";
  // The last two bytes are a control character and one that is never valid in UTF-8, so the secret
  // survives only if it is stored as bytes.
  std::string secret = "token-\x01\xff";
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = target.data();
  c.UserName = user.data();
  // The size is in bytes, 8 here, and no terminating zero is stored. The read below must therefore
  // build its string from the returned size.
  c.CredentialBlobSize = DWORD(secret.size());
  c.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&c, 0)) return lastError("CredWriteW");
  PCREDENTIALW got = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &got)) return lastError("CredReadW");
  std::string back(reinterpret_cast<char*>(got->CredentialBlob), got->CredentialBlobSize);
  bool same = back == secret && std::wstring(got->UserName) == user;
  // The returned name and secret lie inside the block freed here, so they are compared before it.
  CredFree(got);
  if (!same) return "read back differs";
  if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return lastError("CredDeleteW");
  // The read must fail, and for the reason that nothing is there. A success or another error code
  // counts as a failed deletion.
  if (CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &got) || GetLastError() != ERROR_NOT_FOUND)
    return "read after delete";
  return {};
}

// The child of the pipe check: standard input reversed to standard output,
// exit code 7.
int child() {
  // All input is gathered first, since the last byte has to be written first. The read loop ends
  // once the parent has closed its writing end of the pipe.
  std::string in;
  char buf[256];
  DWORD n = 0;
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) in.append(buf, n);
  std::string out(in.rbegin(), in.rend());
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), DWORD(out.size()), &n, nullptr);
  return 7;
}

// CreateProcessW with pipes for the standard handles, and only those
// inherited (the handle list), as the process layer starts its children.
std::string checkProcess() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!CreatePipe(&inRead, &inWrite, &sa, 0) || !CreatePipe(&outRead, &outWrite, &sa, 0)) return lastError("CreatePipe");
  // Both pipes were created inheritable. The parent's own ends lose that here: a child holding the
  // writing end of its own input would never see that input end.
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

  SIZE_T size = 0;
  // This first call has no buffer and is expected to fail. It is made for the size it reports, so
  // its result is not checked.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return lastError("InitializeProcThreadAttributeList");
  // The attribute list keeps a pointer to this array, so the array must live until the list is
  // deleted. The handles in it must be inheritable.
  HANDLE inherited[] = {inRead, outWrite};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr))
    return lastError("UpdateProcThreadAttribute");

  STARTUPINFOEXW si{};
  // The size is that of the extended structure, which goes with the EXTENDED_STARTUPINFO_PRESENT
  // flag of the call below.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inRead;
  si.StartupInfo.hStdOutput = outWrite;
  // Errors share the output pipe, so anything the child prints there would spoil the comparison
  // with "hello".
  si.StartupInfo.hStdError = outWrite;
  si.lpAttributeList = attrs;
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The quotes keep a path with spaces as one argument. CreateProcessW may write into the command
  // line, so it is given a string of its own.
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" --child";
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  // The child has its own copies by now. If the parent kept outWrite open, the read loop below
  // would never reach the end of the output.
  CloseHandle(inRead);
  CloseHandle(outWrite);
  if (!started) return lastError("CreateProcessW");
  DWORD n = 0;
  WriteFile(inWrite, "olleh", 5, &n, nullptr);
  // Closing this end is the child's signal that its input is complete. Without it the child and
  // the parent would wait for each other.
  CloseHandle(inWrite);
  std::string out;
  char buf[256];
  while (ReadFile(outRead, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(outRead);
  // The exit code is final only once the process has ended, so the wait comes before it is asked
  // for.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  if (out != "hello" || code != 7) return fmt::format("child wrote \"{}\", exit code {}", out, code);
  return {};
}

// An exclusive lock held through one handle refuses a second handle.
std::string checkLock(const std::wstring& dir) {
  std::wstring path = dir + L"\\lock";
  // Reading and writing are shared, so the second open succeeds while the first handle is in use.
  // A refusal later then comes from the lock and not from the sharing mode.
  auto open = [&] {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE a = open(), b = open();
  if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE) return lastError("CreateFileW");
  // The zeroed structures put the start of the range at offset 0, and the two MAXDWORD lengths
  // stretch it past any real file size. The file is empty, but a range may lie beyond its end.
  OVERLAPPED oa{}, ob{};
  std::string result;
  if (!LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &oa)) {
    result = lastError("LockFileEx");
  } else if (LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ob)) {
    result = "a second handle got the lock";
  } else if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING) {
    result = lastError("the second LockFileEx");
  } else {
    // Unlocking must name the same range as locking. The second handle then has to succeed, which
    // shows that the held lock was what refused it.
    UnlockFileEx(a, 0, MAXDWORD, MAXDWORD, &oa);
    if (!LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ob))
      result = lastError("LockFileEx after unlock");
    else UnlockFileEx(b, 0, MAXDWORD, MAXDWORD, &ob);
  }
  CloseHandle(a);
  CloseHandle(b);
  return result;
}

// Returns empty text on success, as the checks do, so a caller can pass a message straight on. A
// file left from an earlier run is emptied first.
std::string writeFile(const std::wstring& path, const std::string& data) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return lastError("CreateFileW");
  DWORD n = 0;
  BOOL ok = WriteFile(f, data.data(), DWORD(data.size()), &n, nullptr);
  CloseHandle(f);
  return ok ? "" : lastError("WriteFile");
}

// A file replaced in one step, as private files are saved.
std::string checkReplace(const std::wstring& dir) {
  std::wstring from = dir + L"\\config.tmp", to = dir + L"\\config";
  // The target is created first, so that the move has a file to replace and the replace flag is
  // put to use.
  if (auto e = writeFile(to, "old"); !e.empty()) return e;
  if (auto e = writeFile(from, "new"); !e.empty()) return e;
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return lastError("MoveFileExW");
  HANDLE f = CreateFileW(to.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The buffer is longer than the expected three bytes, so leftover content after "new" would be
  // seen too.
  char buf[8];
  DWORD n = 0;
  ReadFile(f, buf, sizeof buf, &n, nullptr);
  CloseHandle(f);
  if (std::string(buf, n) != "new") return "replaced file holds " + std::string(buf, n);
  // A move that only copied would leave config.tmp behind, so its absence is checked as well.
  if (GetFileAttributesW(from.c_str()) != INVALID_FILE_ATTRIBUTES) return "the source is still there";
  return {};
}

// The home: USERPROFILE, and the known folder it names.
std::string checkProfile() {
  PWSTR known = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known))) return "SHGetKnownFolderPath";
  std::wstring profile = known;
  // The shell allocated this text and the caller must free it, after the copy on the line above.
  CoTaskMemFree(known);
  DWORD attrs = GetFileAttributesW(profile.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return "the profile folder is not a folder";
  wchar_t env[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"USERPROFILE", env, MAX_PATH);
  // A result of 0 means the variable is unset or empty, and one of MAX_PATH or more that the
  // buffer was too small and holds no usable path. The comparison ignores case, as Windows paths
  // do.
  if (n == 0 || n >= MAX_PATH || lstrcmpiW(env, profile.c_str()) != 0) return "USERPROFILE differs from the known folder";
  return {};
}

// The version resource windres compiled in.
std::string checkResource() {
  return FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)) ? "" : lastError("FindResourceW");
}

}  // namespace

int main(int argc, char** argv) {
  // This comes before WORK_DIR is looked at. Otherwise the child would take --child for a folder
  // and run all the checks itself, including the one that starts a child.
  if (argc == 2 && std::strcmp(argv[1], "--child") == 0) return child();
  if (argc != 2) {
    std::fprintf(stderr, "usage: windows_probe WORK_DIR\n");
    return 2;
  }
  std::string work = argv[1], ca = work + "\\ca.pem", url;
  // If the file cannot be opened, url stays empty and the https check reports the failure, while
  // the other checks still run. Line ends are trimmed because they would become part of the
  // address.
  if (FILE* f = std::fopen((work + "\\url").c_str(), "rb")) {
    char buf[256];
    url.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  }
  std::wstring dir = widen(work + "\\files");
  // libcurl is set up once, before its first handle and before the asio check starts a thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The checks run in this order. Those that need the address or the folder capture the variables
  // above by reference, so these must stay alive until the loop is done.
  const std::pair<const char*, Check> checks[] = {
      {"https", [&] { return checkHttps(url, ca); }},
      {"openssl", checkOpenssl},
      {"asio", checkAsio},
      {"zstd", checkZstd},
      {"deflate", checkDeflate},
      {"sodium", checkSodium},
      {"archive", checkArchive},
      {"yaml", checkYaml},
      {"re2", checkRe2},
      {"expat", checkExpat},
      {"header-only", checkHeaderOnly},
      {"console-mode", [&] { return checkConsoleMode(dir); }},
      {"credentials", checkCredentials},
      {"process", checkProcess},
      {"lock", [&] { return checkLock(dir); }},
      {"replace", [&] { return checkReplace(dir); }},
      {"profile", checkProfile},
      {"resource", checkResource},
  };
  int failures = 0;
  for (const auto& [name, check] : checks) {
    std::string why;
    // An exception counts as a failure of its own check only, so the checks after it still run and
    // print their lines.
    try {
      why = check();
    } catch (const std::exception& e) {
      why = std::string("exception: ") + e.what();
    }
    if (why.empty()) {
      std::printf("ok %s\n", name);
    } else {
      std::printf("FAIL %s: %s\n", name, why.c_str());
      ++failures;
    }
  }
  curl_global_cleanup();
  return failures;
}
