// MailData: the MIME mail model.
#pragma once

#include "HeaderText.h"
#include "MimeMessage.h"
#include "MimePart.h"
#include "TransferCodec.h"
