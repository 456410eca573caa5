/*
 * Takes a plain int, so that callers need no core header.
 */
#ifndef FIXTURE_FILES_SEND_H
#define FIXTURE_FILES_SEND_H
namespace tornel {
int send_file(int born);
}
#endif
