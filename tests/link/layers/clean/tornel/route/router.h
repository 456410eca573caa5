/*
 * Offers a compile-time constant and the call that loop starts with.
 */
#ifndef FIXTURE_ROUTE_ROUTER_H
#define FIXTURE_ROUTE_ROUTER_H
namespace tornel {
constexpr int kRoutes = 2;
int route(int which);
}
#endif
