// For tests that drive another program through Qt: reading its output lines.
#pragma once

#include <QProcess>
#include <QString>

namespace testutil {

// Reads lines of p until one equals want (true) or 10 s pass (false); every
// line read is added to *seen when given, for the failure message.
inline bool WaitForLine(QProcess& p, const QString& want, QString* seen = nullptr) {
    for (int i = 0; i < 100; ++i) {
        while (p.canReadLine()) {
            const QString line = QString::fromUtf8(p.readLine()).trimmed();
            if (seen) *seen += line + "\n";
            if (line == want) return true;
        }
        p.waitForReadyRead(100);
    }
    return false;
}

}  // namespace testutil
