// Scoring and learning: through the filter server while it is usable, else
// with the local word databases.
#include <cmath>
#include <string>

#include "ErrorNames.h"
#include "FilterCore.h"
#include "FilterServerClient.h"
#include "Tools.h"

bool CFilterCore::ClassifyOnServerPath(IMessagePtr& message, int32_t numEvents,
                                       double* probability) {
    CWordDatabase collector;
    collector.CollectMessageWords(message, 0, false, false);
    std::string wordList;
    BuildWordList(collector, wordList);
    std::string subject = message.GetSubject();
    double p = 0.0;
    RPC_STATUS status = ClassifyOnServer(wordList.c_str(), subject.c_str(), numEvents, &p);
    // An answer that is no probability counts as a failed call.
    if (status != 0 || !std::isfinite(p) || p < 0.0 || p > 1.0) return false;
    *probability = p;
    return true;
}

double CFilterCore::ClassifyMessage(IMessagePtr& message, CStringArray& reasons) {
    const int32_t numEvents = Settings().NumEvents;
    if (serverUsable.load()) {
        double p = 0.0;
        if (ClassifyOnServerPath(message, numEvents, &p)) return p;
        serverUsable = 0;
    }
    // The message is read and written without a database lock, so that no
    // thread waits for the store while it holds one. Its words are scored as
    // they come sorted from the collection, without a word map (a large
    // message may give a million of them).
    CWordDatabase collector;
    collector.wordsUsed = numEvents;
    DetailLines details;
    double p = 0.0;
    CWordDatabase* noVerdict = nullptr;
    auto score = [&](const CWordTally::SortedWords& words) {
        // A scoring pass holds both databases, the good-mail one first.
        CDatabaseLock good(&hamDatabase.lock);
        CDatabaseLock junk(&junkDatabase.lock);
        p = collector.GetSpamProbability(words, &hamDatabase, &junkDatabase, details);
        // Looked at after the pass, which may be what finds the damage.
        for (CWordDatabase* db : {&hamDatabase, &junkDatabase})
            if (!noVerdict && GivesNoVerdict(*db)) noVerdict = db;
    };
    CWordDatabase::CollectSortedWords(message, false, score);
    if (noVerdict) {
        // Counts read from a damaged or missing file say nothing: the
        // message gets no score, and 0 never makes it junk.
        std::string path;
        {
            CDatabaseLock guard(&noVerdict->lock);
            path = noVerdict->path;
        }
        reasons.Add(CString(
            ("Not scored: the word file " + path + " is damaged or cannot be opened").c_str()));
        QueueWordFileNotice(*noVerdict);
        return 0.0;
    }
    CWordDatabase::StoreScore(message, p, details);
    for (const auto& line : details) reasons.Add(line.c_str());
    return p;
}

LONG CFilterCore::LearnMessage(int kind, IMessagePtr& message) {
    if (serverUsable.load()) {
        CWordDatabase collector;
        collector.CollectMessageWords(message, 0, false, true);
        std::string wordList;
        BuildWordList(collector, wordList);
        std::string subject = message.GetSubject();
        LONG refused = 0;
        RPC_STATUS status = LearnOnServer(kind, wordList.c_str(), subject.c_str(), &refused);
        if (status == 0 && refused == 0) return 0;
        if (status == 0) {
            // The server stays in use; learnt here instead, the mail would
            // be missing from the server's counts for good.
            std::string line = "Not learnt, refused by the server: ";
            line += GetErrorName(static_cast<HRESULT>(refused));
            LogMessage("%s (%s)", line.c_str(), subject.c_str());
            if (Settings().CreateLog) {
                CStringArray lines;
                lines.Add(CString(line.c_str()));
                WriteLog(CString(subject.c_str()), lines);
            }
            return refused;
        }
        std::string text = "Tessaly returned ";
        text += GetErrorName(status);
        serverUsable = 0;
        MessageBoxA(nullptr, text.c_str(), "Spindrel", MB_OK);
    }
    CWordDatabase::MessageTexts texts;
    CWordDatabase::ReadMessageTexts(message, texts);
    CWordDatabase& db = kind == 0 ? hamDatabase : junkDatabase;
    CDatabaseLock guard(&db.lock);
    db.CollectTexts(texts, 0, true, true);
    return 0;
}
