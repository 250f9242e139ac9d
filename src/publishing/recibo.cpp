#include "publishing/publishing.hpp"
#include "web/http/json.hpp"

#include <array>
#include <cstdio>
#include <ctime>

namespace publishing {

// {"exito":true,"fecha":"2025-03-07 09:05:03","host":"...","ip":"...","url":"http://.../"}
// Members in ascending order of their names, no white space, one line feed at the end.
std::string receipt_document(std::string_view host, const std::tm& fecha)
{
    std::array<char, 80> when{}; // room for any int in each field
    std::snprintf(when.data(), when.size(), "%04d-%02d-%02d %02d:%02d:%02d", fecha.tm_year + 1900,
                  fecha.tm_mon + 1, fecha.tm_mday, fecha.tm_hour, fecha.tm_min, fecha.tm_sec);
    std::string doc;
    doc.reserve(96 + host.size() * 6 + 2 * ipServidor.size());
    doc.append(R"({"exito":true,"fecha":)");
    web::http::append_json_string(doc, when.data());
    doc.append(R"(,"host":)");
    web::http::append_json_string(doc, host);
    doc.append(R"(,"ip":)");
    web::http::append_json_string(doc, ipServidor);
    doc.append(R"(,"url":)");
    web::http::append_json_string(doc, "http://" + std::string(ipServidor) + "/");
    doc.append("}\n");
    return doc;
}

task<void> enviarRecibo(response& res, std::string_view host)
{
    res.header().set("Content-Type", "application/json");
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // The zone was read once at start (main): tzset() from several threads races on the C
    // library's zone state.
    ::localtime_r(&now, &local);
    // One write, so that the framing can give a short receipt its Content-Length. A failure to
    // send is the client's loss; there is nobody left to tell.
    co_await res.write(receipt_document(host, local));
}

} // namespace publishing
