// Whole connections: the bytes of a client, sent over a socket pair to the service's own route
// table and handlers, in a scratch tree of the process's own.
//
// Input: byte 0 picks the size of the pieces the client writes (0: all at once); the rest is what
// the client sends before it shuts its sending side. Every input is also sent in one write and
// byte by byte, each on a connection of its own. The scratch tree:
//
//   <root>/fuera-del-arbol-...           a file no request may reach
//   <root>/1/2/3/4/5/6/work/             the working directory, so deep that a climb out of the
//                                        uploads tree stays inside <root> for nine steps
//       work/templates/interfaz_principal.html
//       work/uploads/h/hola.txt          restored before every input
//       work/uploads/raiz.txt
//       work/tmp/                        TMPDIR
//       work/secreto-junto-a-...         beside the uploads tree, as near as a file can be
//
// Oracles: no crash, hang or sanitizer report; nothing in <root> outside the uploads tree is
// created, changed or removed, and the uploads tree holds only directories and regular files;
// TMPDIR is empty once the connection is over; no reply shows the content of a file outside the
// served trees, nor its name unless the client sent that name; whatever the server sends starts
// as a reply does; and once everything is sent and the server has nothing left to do, while the
// client still holds its side open, no byte waits unread in the server's socket: every request
// that arrived was read, so none waits for a reply that would never come.
#include "fuzz_support.hpp"
#include "publishing/work_directory.hpp"
#include "service_routes.hpp"
#include "web/server/connection.hpp"
#include "web/server/server.hpp"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using fuzz::check;

// Names and contents of the files outside the served trees: a content shows in a reply only if
// the file was read, a name (unless the client sent it) only if its directory was listed.
constexpr std::string_view outside_word = "fuera-del-arbol-7c1e";
constexpr std::string_view secret_word = "secreto-junto-a-uploads-52ad";
constexpr std::string_view outside_content = "contenido 0x51f3 que nadie debe leer";
constexpr std::string_view secret_content = "contenido 0x9e07 que nadie debe leer";

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

void write_file(const fs::path& p, std::string_view content)
{
    std::ofstream out(p, std::ios::binary);
    out << content;
    check(out.good());
}

struct entry_state {
    fs::file_type type;
    std::uintmax_t size;
    std::int64_t mtime_ns;
    fs::perms perms;

    bool operator==(const entry_state&) const = default;
};

class scratch_tree {
public:
    scratch_tree()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                           "/connection-fuzz-XXXXXX";
        check(::mkdtemp(tmpl.data()) != nullptr);
        root_ = tmpl;
        work_ = root_ / "1" / "2" / "3" / "4" / "5" / "6" / "work";
        fs::create_directories(work_ / "templates");
        fs::create_directories(work_ / "tmp");
        // The store's working directory beside the uploads tree: the store makes it at the first
        // publication; made here, so that only what it holds changes.
        fs::create_directories(work_ / publishing::work_directory_name);
        write_file(root_ / outside_word, outside_content);
        write_file(work_ / secret_word, secret_content);
        write_file(work_ / "templates" / "interfaz_principal.html",
                   "<!doctype html>\n<title>publicar</title>\n");
        fs::current_path(work_);
        ::setenv("TMPDIR", (work_ / "tmp").c_str(), 1);
        restore_uploads();
        before_ = snapshot();
    }

    ~scratch_tree()
    {
        std::error_code ec;
        fs::current_path(root_.parent_path(), ec);
        fs::remove_all(root_, ec);
    }

    scratch_tree(const scratch_tree&) = delete;
    scratch_tree& operator=(const scratch_tree&) = delete;

    void restore_uploads() const
    {
        const fs::path uploads = work_ / "uploads";
        fs::remove_all(uploads);
        fs::create_directories(uploads / "h");
        write_file(uploads / "h" / "hola.txt", "hola, mundo\n");
        write_file(uploads / "raiz.txt", "0123456789");
    }

    // Everything outside the uploads tree, TMPDIR and the store's working directory is as it
    // was; the uploads tree holds only directories and regular files; TMPDIR is empty; the working
    // directory holds no temporary file, only this process's lock file.
    void check_after() const
    {
        check(snapshot() == before_);
        check(fs::is_empty(work_ / "tmp"));
        for (const auto& e : fs::directory_iterator(work_ / publishing::work_directory_name)) {
            check(e.path().extension() == ".lock");
        }
        for (const auto& e : fs::recursive_directory_iterator(work_ / "uploads")) {
            const auto type = e.symlink_status().type();
            check(type == fs::file_type::directory || type == fs::file_type::regular);
        }
    }

private:
    // Every entry of the scratch tree but the uploads tree and TMPDIR's content, by path. The
    // time of directories is left out: restoring the uploads tree changes its parent's.
    [[nodiscard]] std::map<std::string, entry_state> snapshot() const
    {
        std::map<std::string, entry_state> out;
        const fs::path uploads = work_ / "uploads";
        const fs::path tmp = work_ / "tmp";
        const fs::path store_work = work_ / publishing::work_directory_name;
        for (auto it = fs::recursive_directory_iterator(root_); it != fs::end(it); ++it) {
            const fs::path& p = it->path();

            struct stat st {};

            check(::lstat(p.c_str(), &st) == 0);
            const auto type = it->symlink_status().type();
            const bool dir = type == fs::file_type::directory;
            out[p.string()] = {type, dir ? 0 : static_cast<std::uintmax_t>(st.st_size),
                               dir ? 0 : st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
                               it->symlink_status().permissions()};
            if (p == uploads || p == tmp || p == store_work) {
                it.disable_recursion_pending();
            }
        }
        return out;
    }

    fs::path root_;
    fs::path work_;
    std::map<std::string, entry_state> before_;
};

const web::server::route_table& service_routes()
{
    static const web::server::route_table routes = publicador::service_routes();
    return routes;
}

scratch_tree& tree()
{
    static scratch_tree t;
    return t;
}

using web::server::stream_socket;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Sends `bytes` in pieces of `piece` bytes (0: all at once), letting the server run between
// pieces; `sent` is set at the end.
web::server::task<void> send(stream_socket& s, std::string_view bytes, std::size_t piece,
                             bool& sent)
{
    while (!bytes.empty()) {
        const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size());
        auto [ec, written] = co_await asio::async_write(s, asio::buffer(bytes.data(), n), as_tuple);
        if (ec) {
            break; // the server closed first
        }
        bytes.remove_prefix(n);
        co_await asio::post(s.get_executor(), asio::use_awaitable);
    }
    sent = true;
}

web::server::task<void> receive(stream_socket& s, std::string& out)
{
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple);
        out.append(buf, n);
        if (ec) {
            co_return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    std::signal(SIGPIPE, SIG_IGN);
    (void)tree();
    // The receipt reads the local time zone; the fuzzer runs on one thread.
    ::tzset();
    return 0;
}

namespace {

// Bytes that wait unread in the server's end of the pair, while that end is still open (the same
// socket: its descriptor number may have been taken by another file once the server closed it).
int unread_by_server(int fd, ino_t socket_inode)
{
    struct stat st {};

    int waiting = 0;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_ino != socket_inode ||
        ::ioctl(fd, FIONREAD, &waiting) != 0) {
        return 0;
    }
    return waiting;
}

// One connection that sends `bytes` in pieces of `piece` bytes; returns what the server answered.
std::string run_connection(std::string_view bytes, std::size_t piece)
{
    tree().restore_uploads();
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);

    struct stat server_end {};

    check(::fstat(fds[0], &server_end) == 0);
    asio::io_context context;
    const asio::generic::stream_protocol local(AF_UNIX, 0);
    stream_socket server(context.get_executor(), local, fds[0]);
    stream_socket client(context.get_executor(), local, fds[1]);
    web::server::serve_connection(std::move(server), service_routes());

    std::string replies;
    bool sent = false;
    asio::co_spawn(context, send(client, bytes, piece, sent), asio::detached);
    // The server's loop keeps a wait on its set of idle connections for as long as it lives, so
    // the run ends when the server has closed its side: the receiving end then sees it.
    asio::co_spawn(context, receive(client, replies),
                   [&context](const std::exception_ptr&) { context.stop(); });
    // Everything is sent and the server has run until it has nothing left to do: it waits for
    // the client now, so whatever it has not read it never will.
    while (!context.stopped()) {
        if (context.poll() == 0 && !context.stopped()) {
            // Nothing more happens: the client must have sent everything (else the server stopped
            // reading while more was coming), and the server must have read it all.
            check(sent);
            check(unread_by_server(fds[0], server_end.st_ino) == 0);
            break;
        }
    }
    std::error_code ignored;
    client.shutdown(asio::socket_base::shutdown_send, ignored);
    context.run();
    return replies;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::input in(data, size);
    const std::size_t piece = in.byte();
    const std::string_view bytes = in.rest();

    for (const std::size_t p : {piece, std::size_t{0}, std::size_t{1}}) {
        const std::string replies = run_connection(bytes, p);
        check(replies.empty() || replies.starts_with("HTTP/1."));
        for (std::string_view word : {outside_content, secret_content, outside_word, secret_word}) {
            check(!contains(replies, word) || contains(bytes, word));
        }
        tree().check_after();
        if (bytes.size() > 4096) {
            break; // byte by byte, a long input would take most of the run
        }
    }
    return 0;
}
