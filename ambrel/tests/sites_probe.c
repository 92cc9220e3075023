/* Answers site requests through the helper's reduced build of the policy
 * core: reads one request per line from the file named first and writes one
 * answer per line to the file named second. It includes only the public
 * header. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ambrel/vpn_client.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s requests answers\n", argv[0]);
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    FILE* out = fopen(argv[2], "wb");
    if (in == NULL || out == NULL) {
        perror("open");
        return 2;
    }
    char* line = NULL;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, in)) > 0) {
        if (line[length - 1] == '\n') line[length - 1] = '\0';
        char* answer = vpn_client_sites(line);
        fprintf(out, "%s\n", answer);
        vpn_client_string_free(answer);
    }
    free(line);
    fclose(in);
    return fclose(out) == 0 ? 0 : 2;
}
