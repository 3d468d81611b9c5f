#!/usr/bin/python3
# An independent NTLM peer for the tests, built on impacket.
#   type1 v2|v1                                      -> NEGOTIATE as hex
#   type3 v2|v1 USER PASSWORD DOMAIN TYPE1 TYPE2     -> AUTHENTICATE as hex
#   v2response SERVERCHALLENGE CLIENTCHALLENGE TARGETINFO USER PASSWORD DOMAIN
#       -> NT response, LM response and session base key as hex, one a line,
#          for a client whose clock reads 0
import sys

from impacket import ntlm


def main(argv):
    mode = argv[1]
    if mode == "type1":
        msg = ntlm.getNTLMSSPType1("", "", False, use_ntlmv2=(argv[2] == "v2"))
        print(msg.getData().hex())
    elif mode == "type3":
        v2 = argv[2] == "v2"
        user, password, domain = argv[3], argv[4], argv[5]
        type1 = ntlm.NTLMAuthNegotiate()
        type1.fromString(bytes.fromhex(argv[6]))
        msg, _ = ntlm.getNTLMSSPType3(type1, bytes.fromhex(argv[7]), user, password, domain,
                                      use_ntlmv2=v2)
        print(msg.getData().hex())
    elif mode == "v2response":
        ntlm.TEST_CASE = True  # the client's time is 0, the target info is taken as it is
        nt, lm, key = ntlm.computeResponseNTLMv2(0, bytes.fromhex(argv[2]), bytes.fromhex(argv[3]),
                                                 bytes.fromhex(argv[4]), argv[7], argv[5], argv[6])
        print(nt.hex())
        print(lm.hex())
        print(key.hex())
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
