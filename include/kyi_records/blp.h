/* Driver failure-count protection: the driver data codes of BlpGetDriverData and
 * BlpSetDriverData, their value widths and the message buffer of the BLP calls. */
#ifndef KYI_RECORDS_BLP_H
#define KYI_RECORDS_BLP_H

#include <stdint.h>

enum kyi_blp_code {
    KYI_BLP_RESET_FAILURE_COUNT = 0,    /* written with 0 */
    KYI_BLP_FAILURE_COUNT = 1,          /* read */
    KYI_BLP_FAILURE_COUNT_THRESHOLD = 2,
    KYI_BLP_ENABLED = 3,                /* 0 or 1 */
    KYI_BLP_AUTO_RESET_SECOND = 4,
    KYI_BLP_STATUS_CODE = 5,
};

typedef int64_t kyi_blp_written;        /* values written: passed by address, size 8 */
typedef int32_t kyi_blp_read;           /* values read: 0 before the call */
static_assert(sizeof(kyi_blp_written) == 8, "written driver data width");
static_assert(sizeof(kyi_blp_read) == 4, "read driver data width");

/* Message buffer of the BLP calls and the text it starts out with; the driver status
 * query builds its info line in a buffer of the same size. */
#define KYI_BLP_MESSAGE_SIZE 256
#define KYI_BLP_NOT_IMPLEMENTED "Not implemented"
#define KYI_BLP_STATUS_INFO "BlpQueryDriverStatus return: %d, bufferLength: %ld"

#endif
