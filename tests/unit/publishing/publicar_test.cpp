#include "publishing/publishing.hpp"
#include "support/test_server.hpp"
#include "unit/publishing/publishing_support.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace publishing_test;

const std::string parse_error = "Error al parsear el formulario\n";
const std::string no_file = "Archivo no recibido\n";
const std::string store_error = "Error al guardar archivo\n";

class Publicar : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        box_ = new sandbox();
        server_ = new test_support::running_server(publishing_routes(), 2);
    }

    static void TearDownTestSuite()
    {
        delete server_;
        delete box_;
    }

    void SetUp() override { box_->reset(); }

    static test_support::reply send(std::string_view method, std::string_view target,
                                    std::string_view content_type, std::string_view body)
    {
        return test_support::exchange(server_->port(),
                                      http_request(method, target, content_type, body));
    }

    static test_support::reply publish(const std::vector<part>& parts,
                                       std::string_view target = "/publicar")
    {
        return send("POST", target, multipart_type(), multipart_body(parts));
    }

    static inline sandbox* box_ = nullptr;
    static inline test_support::running_server* server_ = nullptr;
};

part file(std::string filename, std::string content, std::string name = "contenido")
{
    return {std::move(name), std::move(filename), std::move(content)};
}

part text(std::string name, std::string value)
{
    return {std::move(name), std::nullopt, std::move(value)};
}

TEST_F(Publicar, Refusals)
{
    struct test_case {
        const char* name;
        std::string method;
        std::string target;
        std::string content_type;
        std::string body;
        int status;
        std::string message;
    };

    const std::string good = multipart_body({file("a.txt", "x")});
    const std::string mp = multipart_type();
    const test_case cases[] = {
        {"no content type", "POST", "/publicar", "", good, 400, parse_error},
        {"url-encoded", "POST", "/publicar", "application/x-www-form-urlencoded", "host=a", 400,
         parse_error},
        {"no boundary", "POST", "/publicar", "multipart/form-data", good, 400, parse_error},
        {"empty boundary", "POST", "/publicar", "multipart/form-data; boundary=\"\"", good, 400,
         parse_error},
        {"multipart/mixed", "POST", "/publicar", "multipart/mixed; boundary=frontera", good, 400,
         parse_error},
        {"plain GET", "GET", "/publicar", "", "", 400, parse_error},
        {"no closing delimiter", "POST", "/publicar", mp, good.substr(0, good.size() - 12), 400,
         parse_error},
        {"bad escape in query", "POST", "/publicar?host=%zz", mp, good, 400, parse_error},
        {"semicolon in query", "POST", "/publicar?a=1;b=2", mp, good, 400, parse_error},
        {"only the closing delimiter", "POST", "/publicar", mp, "--frontera--\r\n", 400, no_file},
        {"empty file name", "POST", "/publicar", mp, multipart_body({file("", "x")}), 400, no_file},
        {"no file name", "POST", "/publicar", mp, multipart_body({text("contenido", "x")}), 400,
         no_file},
        {"file under another name", "POST", "/publicar", mp,
         multipart_body({file("a.txt", "x", "archivo")}), 400, no_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::reply r = send(c.method, c.target, c.content_type, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.message);
        EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(fs::exists(box_->uploads()));
        EXPECT_TRUE(list_dir(box_->tmp()).empty()) << "no spill file remains";
    }
}

TEST_F(Publicar, HostValueTest)
{
    for (std::string host : {".", "..", "a/b", "a\\b", "C:x", "c:", "/", "\\"}) {
        SCOPED_TRACE(host);
        test_support::reply r = publish({text("host", host), file("a.txt", "x")});
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find("host"), std::string::npos) << r.body;
        EXPECT_FALSE(fs::exists(box_->uploads())) << "nothing created";
    }
}

TEST_F(Publicar, Stores)
{
    struct test_case {
        const char* name;
        std::string target;
        std::vector<part> parts;
        std::string want_host; // as the receipt reports it
        std::string want_path; // relative to the working directory
        std::string want_content;
    };

    const test_case cases[] = {
        {"host from the body",
         "/publicar",
         {text("host", "demo"), file("a.txt", "hola")},
         "demo",
         "uploads/demo/a.txt",
         "hola"},
        {"query wins over the body",
         "/publicar?host=a",
         {text("host", "b"), file("f", "1")},
         "a",
         "uploads/a/f",
         "1"},
        {"first body value",
         "/publicar",
         {text("host", "b"), text("host", "c"), file("f", "1")},
         "b",
         "uploads/b/f",
         "1"},
        {"no host", "/publicar", {file("f.bin", "z")}, "", "uploads/f.bin", "z"},
        {"host file part does not count",
         "/publicar",
         {file("h", "x", "host"), file("f", "2")},
         "",
         "uploads/f",
         "2"},
        {"space and dots kept",
         "/publicar?host=a+b.",
         {file("f", "3")},
         "a b.",
         "uploads/a b./f",
         "3"},
        {"first of two files",
         "/publicar",
         {file("uno", "1"), file("dos", "2")},
         "",
         "uploads/uno",
         "1"},
        {"file after other fields",
         "/publicar",
         {text("x", "y"), file("f", "4"), text("host", "late")},
         "late",
         "uploads/late/f",
         "4"},
        {"path reduced to its base name",
         "/publicar",
         {file("..\\..\\C:\\x\\..\\evil", "5")},
         "",
         "uploads/evil",
         "5"},
        {"traversal in the name",
         "/publicar?host=h",
         {file("../../etc/passwd", "6")},
         "h",
         "uploads/h/passwd",
         "6"},
        {"drive prefix dropped", "/publicar", {file("C:foo", "7")}, "", "uploads/foo", "7"},
        {"empty file", "/publicar", {file("vacio", "")}, "", "uploads/vacio", ""},
        {"PUT works alike", "/publicar", {file("put", "8")}, "", "uploads/put", "8"},
        {"quoted-printable decoded",
         "/publicar",
         {{"contenido", "qp.txt", "a=3Db=\r\nc=00",
           "Content-Transfer-Encoding: quoted-printable\r\n"}},
         "",
         "uploads/qp.txt",
         std::string("a=bc\0", 5)},
        {"binary content",
         "/publicar",
         {file("bin", std::string("\0\r\n--frontera-\xff", 15))},
         "",
         "uploads/bin",
         std::string("\0\r\n--frontera-\xff", 15)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box_->reset();
        std::string method = std::string(c.name).starts_with("PUT") ? "PUT" : "POST";
        test_support::reply r = send(method, c.target, multipart_type(), multipart_body(c.parts));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.get("Content-Type"), "application/json");
        EXPECT_NE(r.body.find("\"host\":\"" + c.want_host + "\""), std::string::npos) << r.body;
        EXPECT_EQ(read_file(c.want_path), c.want_content);

        struct stat st {};

        ASSERT_EQ(::stat(c.want_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640U) << "0666 less the umask 027";
        EXPECT_EQ(list_dir(fs::path(c.want_path).parent_path()).size(),
                  c.want_host.empty() ? list_dir(box_->uploads()).size() : 1U)
            << "no temporary file left beside it";
        EXPECT_TRUE(list_dir(box_->tmp()).empty());
    }
}

TEST_F(Publicar, GetWithBodyIsProcessed)
{
    test_support::reply r =
        send("GET", "/publicar", multipart_type(), multipart_body({file("g", "get")}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(read_file("uploads/g"), "get");
}

TEST_F(Publicar, TargetsThatCannotBeFiles)
{
    struct test_case {
        const char* name;
        std::string target;
        std::string filename;
        std::string want_dir; // exists afterwards
    };

    const test_case cases[] = {
        {"dot dot", "/publicar?host=h", "..", "uploads/h"},
        {"dot", "/publicar?host=h", ".", "uploads/h"},
        {"lone slash", "/publicar?host=h", "/", "uploads/h"},
        {"drive alone", "/publicar", "C:", "uploads"},
        {"NUL in host", "/publicar?host=a%00b", "f", "uploads"},
        {"too long", "/publicar", std::string(300, 'n'), "uploads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box_->reset();
        test_support::reply r = publish({file(c.filename, "x")}, c.target);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, store_error);
        EXPECT_TRUE(fs::is_directory(c.want_dir));
        EXPECT_EQ(list_dir(c.want_dir), std::vector<std::string>{}) << "nothing written";
    }

    // A NUL in a file name given in the extended form.
    box_->reset();
    std::string body = "--frontera\r\nContent-Disposition: form-data; name=contenido; "
                       "filename*=utf-8''a%00b\r\n\r\nx\r\n--frontera--\r\n";
    EXPECT_EQ(send("POST", "/publicar", multipart_type(), body).status, 500);
    EXPECT_EQ(list_dir(box_->uploads()), std::vector<std::string>{});
}

TEST_F(Publicar, NamesTakenByTheOtherKind)
{
    // A base file name that names an existing host directory.
    ASSERT_EQ(publish({file("f", "1")}, "/publicar?host=h").status, 200);
    test_support::reply r = publish({file("h", "2")});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(read_file("uploads/h/f"), "1");

    // A host value that names a file stored without a host value.
    ASSERT_EQ(publish({file("plain", "3")}).status, 200);
    r = publish({file("g", "4")}, "/publicar?host=plain");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, store_error);
    EXPECT_EQ(read_file("uploads/plain"), "3");
}

TEST_F(Publicar, SecondUploadReplacesTheFirstExactly)
{
    ASSERT_EQ(publish({file("a.txt", "a longer first content")}, "/publicar?host=h").status, 200);
    ASSERT_EQ(publish({file("a.txt", "short")}, "/publicar?host=h").status, 200);
    EXPECT_EQ(read_file("uploads/h/a.txt"), "short");
    EXPECT_EQ(list_dir("uploads/h"), std::vector<std::string>{"a.txt"});
}

TEST_F(Publicar, PartLimit)
{
    for (int total : {1000, 1001}) {
        SCOPED_TRACE(total);
        box_->reset();
        std::vector<part> parts;
        for (int i = 0; i < total - 1; ++i) {
            parts.push_back(text("x", "y"));
        }
        parts.push_back(file("f", "last"));
        test_support::reply r = publish(parts);
        EXPECT_EQ(r.status, total == 1000 ? 200 : 400);
        EXPECT_EQ(read_file("uploads/f").has_value(), total == 1000);
    }
}

TEST_F(Publicar, LargeContents)
{
    const std::size_t mib = 1024 * 1024;
    // A 41 MiB text field fits the form budget beside a small file.
    test_support::reply r = publish({text("t", std::string(41 * mib, 't')), file("small", "s")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(read_file("uploads/small"), "s");

    // A 40 MiB file goes through the spill file and arrives whole; the spill file is gone once
    // the reply is done.
    std::string big(40 * mib, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096) {
        big[i] = static_cast<char>(i / 4096);
    }
    r = publish({file("big.bin", big), file("second", "2")});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(read_file("uploads/big.bin") == big);
    EXPECT_TRUE(becomes_empty(box_->tmp()));

    // A malformed query fails the request once the body was parsed; its spill file goes too.
    box_->reset();
    r = publish({file("big.bin", big)}, "/publicar?host=%zz");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, parse_error);
    EXPECT_TRUE(becomes_empty(box_->tmp()));
    EXPECT_FALSE(fs::exists(box_->uploads()));
}

// A file larger than the memory budget, alone in its spill file: stored whole, with the mode of
// any stored file, whether the spill file is on the uploads' file system or (as root) on a tmpfs.
TEST_F(Publicar, LargeFileAloneInItsSpillFile)
{
    std::string big(40 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); i += 512) {
        big[i] = static_cast<char>(i / 512);
    }
    auto check = [&] {
        box_->reset();
        test_support::reply r = publish({file("big.bin", big)}, "/publicar?host=h");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(becomes_empty(box_->tmp())) << "the spill file's name goes";
        EXPECT_EQ(list_dir("uploads/h"), std::vector<std::string>{"big.bin"});
        EXPECT_TRUE(read_file("uploads/h/big.bin") == big);

        struct stat st {};

        ASSERT_EQ(::stat("uploads/h/big.bin", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640U) << "0666 less the umask 027";
        EXPECT_EQ(st.st_nlink, 1U);
    };
    {
        SCOPED_TRACE("same file system");
        check();
    }
    box_->reset();
    if (::mount("tmpfs", box_->tmp().c_str(), "tmpfs", 0, "size=64m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }

    struct unmount {
        fs::path p;

        ~unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } guard{box_->tmp()};

    SCOPED_TRACE("spill file on a tmpfs");
    check();
}

TEST_F(Publicar, ClientGoneMidBodyLeavesNothing)
{
    std::string head = "--frontera\r\nContent-Disposition: form-data; name=\"contenido\"; "
                       "filename=\"big.bin\"\r\n\r\n";
    const std::size_t sent = 40 * 1024 * 1024; // past the memory budget: the spill file exists
    {
        test_support::client c(server_->port());
        c.send("POST /publicar HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + multipart_type() +
               "\r\nContent-Length: " + std::to_string(2 * sent) + "\r\n\r\n" + head +
               std::string(sent, 'x'));
        for (int i = 0; i < 300 && list_dir(box_->tmp()).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(list_dir(box_->tmp()).size(), 1U) << "spilling while the body arrives";
    } // the client goes away
    EXPECT_TRUE(becomes_empty(box_->tmp()));
    EXPECT_FALSE(fs::exists(box_->uploads()));
}

TEST_F(Publicar, ConcurrentPublicationsOfOneName)
{
    constexpr int writers = 4;
    const std::size_t size = 3 * 1024 * 1024;
    std::vector<std::thread> threads;
    std::vector<int> status(writers);
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            status[i] = publish({file("same.bin", std::string(size, static_cast<char>('a' + i)))},
                                "/publicar?host=c")
                            .status;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int s : status) {
        EXPECT_EQ(s, 200);
    }
    std::optional<std::string> stored = read_file("uploads/c/same.bin");
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), size);
    EXPECT_EQ(stored->find_first_not_of(stored->front()), std::string::npos)
        << "one complete content, not a mixture";
    EXPECT_EQ(list_dir("uploads/c"), std::vector<std::string>{"same.bin"});
    EXPECT_EQ(temporaries(box_->uploads()), std::vector<std::string>{});
}

// A small file system mounted over the uploads directory fills up while storing.
TEST_F(Publicar, FullDiskLeavesTheEarlierFile)
{
    fs::create_directory(box_->uploads());
    if (::mount("tmpfs", box_->uploads().c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }

    struct unmount {
        fs::path p;

        ~unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } guard{box_->uploads()};

    ASSERT_EQ(publish({file("a.txt", "earlier")}).status, 200);
    // From memory (2 MiB) and from the spill file (40 MiB).
    for (std::size_t size : {std::size_t{2} << 20, std::size_t{40} << 20}) {
        SCOPED_TRACE(size);
        test_support::reply r = publish({file("a.txt", std::string(size, 'n'))});
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, store_error);
        EXPECT_EQ(read_file("uploads/a.txt"), "earlier");
        EXPECT_EQ(stored_names(box_->uploads()), std::vector<std::string>{"a.txt"});
        EXPECT_EQ(temporaries(box_->uploads()), std::vector<std::string>{});
    }
    EXPECT_TRUE(becomes_empty(box_->tmp()));
}

} // namespace
