/*
 * Has http choose a file's status, by the age of born.
 */
#include "tornel/files/send.h"

#include "tornel/http/reply.h"

namespace tornel {
int send_file(int born) { return reply_status(Record{born}); }
}
