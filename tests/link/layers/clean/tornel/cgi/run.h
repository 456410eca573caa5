/*
 * Lets route call run_script without seeing Record or http.
 */
#ifndef FIXTURE_CGI_RUN_H
#define FIXTURE_CGI_RUN_H
namespace tornel {
int run_script(int born);
}
#endif
