// HTTP Digest authentication of requests against passwords files.
#pragma once

struct Connection;

// 1 when the request may go on; anything else means: challenge it.
int check_authorization(Connection* c, const char* path);

// Queues the 401 challenge.
void send_authorization_request(Connection* c);
