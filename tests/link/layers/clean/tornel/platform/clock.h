/*
 * Gives the time to core and server, and includes nothing itself.
 */
#ifndef FIXTURE_PLATFORM_CLOCK_H
#define FIXTURE_PLATFORM_CLOCK_H
namespace tornel {
int clock_now();
}
#endif
