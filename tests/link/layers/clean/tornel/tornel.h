/* The small library's public header: C functions defined in folders of
   different ranks, which any folder may declare through it. */
#ifndef FIXTURE_TORNEL_H
#define FIXTURE_TORNEL_H
#ifdef __cplusplus
extern "C" {
#endif
int tornel_start(void);   /* loop */
int tornel_version(void); /* core */
#ifdef __cplusplus
}
#endif
#endif
