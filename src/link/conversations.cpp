#include "link/conversations.h"

const Conversation& conversationFor(const SignatureRead& signature) {
    if (signature.kind != SignatureRead::Kind::ours) return unknownBootloader;
    switch (signature.version) {
        case 1: return oursVersion1;
        case 2: return oursVersion2;
        default: return oursVersion3;
    }
}
