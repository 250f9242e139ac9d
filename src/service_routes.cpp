#include "service_routes.hpp"

#include "publishing/publishing.hpp"
#include "static/static_pages.hpp"

namespace publicador {

web::server::route_table service_routes()
{
    web::server::route_table routes;
    routes.add("/", static_pages::interfazPrincipalHandler);
    routes.add("/crear", publishing::solicitaciónHnandler);
    routes.add("/publicar", publishing::publicarHandler);
    routes.add("/uploads/", static_pages::uploadsHandler);
    routes.add("/eliminar", publishing::eliminarHandler);
    return routes;
}

} // namespace publicador
