/* The policy core seen from C: this program includes only the public header
 * and links the host library's build. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ambrel/vpn_client.h"

/* Failed checks only add up here, so one run reports them all before main turns the count into the
   exit status. */
static int failures = 0;

/* The do-while wrapper makes the macro a single statement that takes a semicolon, even in an
   unbraced if. The condition is evaluated once, and its source text is printed on failure. */
#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

int main(void) {
    /* The array has 65 elements, so a length of 64 also proves that the last one is the
       terminator. */
    CHECK(strlen(ambrel_revision) == 64);

    CHECK(vpn_client_next_retry_delay(29) == 58);
    CHECK(vpn_client_next_retry_delay(UINT64_MAX) == 60);
    CHECK(vpn_client_update_check_retry_delay(0) == 21600);
    CHECK(vpn_client_update_check_retry_delay(UINT32_MAX) == 3600);
    CHECK(vpn_client_account_refresh_due(100, 0));
    /* 100 - 41 is 59, one short of the 60 that makes a refresh due. */
    CHECK(!vpn_client_account_refresh_due(100, 41));
    CHECK(vpn_client_wants_connection(true, false, false, true));

    CHECK(vpn_client_command_admission("connect") == 1);
    CHECK(vpn_client_command_admission("disconnect") == 2);
    CHECK(vpn_client_command_admission(NULL) == 0);
    CHECK(vpn_client_phase_flags("updating") == 3);
    /* The byte 0xFF never occurs in valid UTF-8, so the phase counts as absent and gets no flags. */
    CHECK(vpn_client_phase_flags("\xFF") == 0);
    CHECK(strcmp(vpn_client_settled("connecting", true, "active", true, false, false), "disconnected") == 0);
    /* The returned name is static, so it is compared by content and not released. */
    CHECK(strcmp(vpn_client_settled(NULL, false, NULL, false, false, false), "loading") == 0);

    CHECK(!vpn_client_account_requires_disconnect("active"));
    /* An absent status demands a disconnect, just as a bad one would; only a known good status
       keeps the tunnel. */
    CHECK(vpn_client_account_requires_disconnect(NULL));
    CHECK(vpn_client_device_requires_disconnect("revoked"));
    CHECK(vpn_client_invalidates_session("signInRequired"));
    CHECK(vpn_client_retain_device_on_sign_out());
    CHECK(vpn_client_cached_profile_allowed("serviceUnavailable", NULL));
    CHECK(vpn_client_completes_update_recovery(true, true, "connected"));
    CHECK(vpn_client_should_auto_apply_idle("connected", 900, false, 524288, true, "2.0", NULL));
    CHECK(vpn_client_should_auto_apply_startup("2.0", "1.0", NULL, true, false));

    char* repaired = vpn_client_recover_preferences("{\"language\":\"ru\"}", "{\"language\":\"en\"}");
    /* The stored "ru" wins over the default "en", and the flags absent from both texts come out
       false. The comparison is byte for byte, so key order and the lack of spaces count too. */
    CHECK(repaired != NULL && strcmp(repaired,
                                     "{\"countryRouting\":false,\"desiredConnected\":false,\"language\":\"ru\","
                                     "\"resumeAfterUpdate\":false,\"routingNotice\":false}") == 0);
    vpn_client_string_free(repaired);
    /* "[]" is valid JSON but not an object, so there is no result and nothing to release. */
    CHECK(vpn_client_recover_preferences(NULL, "[]") == NULL);

    char* answer = vpn_client_sites("{\"op\":\"Validate\"}");
    /* A refusal is the four-letter text null, not a null pointer, and the caller still owns and
       releases it. */
    CHECK(answer != NULL && strcmp(answer, "null") == 0);
    vpn_client_string_free(answer);
    vpn_client_string_free(NULL);

    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    return 0;
}
