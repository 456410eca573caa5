/*
 * Brings Record along, so cgi and files need only this include.
 */
#ifndef FIXTURE_HTTP_REPLY_H
#define FIXTURE_HTTP_REPLY_H
#include "tornel/core/record.h"
namespace tornel {
int reply_status(const Record& r);
}
#endif
