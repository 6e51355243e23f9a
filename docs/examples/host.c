/* A host program in C: records a checkout of Pro 1, asks for the cascade
 * candidates of a request for Basic 1, and checks Pro 1 in again. */
#include <tarncascade/c.h>

#include <stdio.h>

int main(void)
{
    tarncascade_util* cascade = NULL;
    char candidates[256];
    tarncascade_status status = tarncascade_util_create(&cascade);
    if (status != TARNCASCADE_SUCCESS) {
        fprintf(stderr, "create: %s\n", tarncascade_status_name(status));
        return 1;
    }

    status = tarncascade_util_checkout(cascade, "Pro", "1");
    printf("checkout: %s\n", tarncascade_status_name(status));

    status = tarncascade_util_generate_candidates(cascade, TARNCASCADE_REQUEST_CANDIDATES, "Basic", "1",
                                                  "Basic:1;Pro:1;Suite:1", candidates, sizeof candidates, NULL);
    printf("candidates: %s\n", status == TARNCASCADE_SUCCESS ? candidates : tarncascade_status_name(status));

    status = tarncascade_util_checkin(cascade, "Pro", "1");
    printf("checkin: %s\n", tarncascade_status_name(status));

    tarncascade_util_destroy(cascade);
    return status == TARNCASCADE_SUCCESS ? 0 : 1;
}
