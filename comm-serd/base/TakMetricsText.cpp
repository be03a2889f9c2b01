/*
 * Accumulates metric families in a map keyed by name, plus a vector of the names in first-seen
 * order. Every add finds or creates the family, keeps the help and type given on its first call,
 * and appends one finished sample line. text() then writes each family's HELP and TYPE lines and
 * its samples in that order. Histograms turn per-bucket counts into running totals and take _count
 * from the final total.
 */
#include "comm-serd/base/TakMetricsText.h"

#include <cstdio>

namespace {

// HELP text: backslash and newline escaped.
std::string escapeHelp(const std::string& help) {
    // Only backslash and newline are escaped here, and a double quote passes through; a line break
    // becomes the two characters backslash and n.
    std::string out;
    for (char c : help) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string TakMetricsText::escapeLabelValue(const std::string& value) {
    // Example: C:\x "y" becomes C:\\x \"y\". The reserve covers the unescaped size, and escapes
    // only lengthen it.
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void TakMetricsText::counter(const std::string& name, const std::string& help, uint64_t value,
                             const Labels& labels) {
    add(name, "counter", help, labels, std::to_string(value));
}

void TakMetricsText::gauge(const std::string& name, const std::string& help, int64_t value,
                           const Labels& labels) {
    add(name, "gauge", help, labels, std::to_string(value));
}

void TakMetricsText::counterSeconds(const std::string& name, const std::string& help,
                                    double seconds, const Labels& labels) {
    char text[48];
    // Fixed six decimals: 3.5 is written 3.500000.
    std::snprintf(text, sizeof text, "%.6f", seconds);
    add(name, "counter", help, labels, text);
}

void TakMetricsText::histogram(const std::string& name, const std::string& help,
                               const std::vector<uint64_t>& boundsMicros,
                               const std::vector<uint64_t>& buckets, uint64_t sumMicros,
                               const Labels& labels) {
    std::vector<std::string> les;
    les.reserve(boundsMicros.size());
    for (uint64_t micros : boundsMicros) {
        char text[32];
        // Bounds are in microseconds, and %.6g drops trailing zeros, so 100 becomes 0.0001,
        // 1000000 becomes 1 and 2500000 becomes 2.5.
        std::snprintf(text, sizeof text, "%.6g", static_cast<double>(micros) / 1e6);
        les.emplace_back(text);
    }
    // The sum grows without bound: all its digits, not six significant ones.
    char sum[48];
    // Example: 1234567 microseconds give 1.234567.
    std::snprintf(sum, sizeof sum, "%.6f", static_cast<double>(sumMicros) / 1e6);
    addHistogram(name, help, les, buckets, sum, labels);
}

void TakMetricsText::countHistogram(const std::string& name, const std::string& help,
                                    const std::vector<uint64_t>& bounds,
                                    const std::vector<uint64_t>& buckets, uint64_t sum,
                                    const Labels& labels) {
    std::vector<std::string> les;
    les.reserve(bounds.size());
    for (uint64_t bound : bounds) les.push_back(std::to_string(bound));
    addHistogram(name, help, les, buckets, std::to_string(sum), labels);
}

void TakMetricsText::addHistogram(const std::string& name, const std::string& help,
                                  const std::vector<std::string>& les,
                                  const std::vector<uint64_t>& buckets, const std::string& sum,
                                  const Labels& labels) {
    // If the name already exists, its help and type stay as first set, and these samples are
    // appended to it.
    auto [it, inserted] = m_families.try_emplace(name);
    if (inserted) {
        m_order.push_back(name);
        it->second.help = help;
        it->second.type = "histogram";
    }
    std::string labelText;
    // Each pair ends with a comma so that le can follow directly. Example: table t gives
    // table="t", and a bucket line name_bucket{table="t",le="0.0001"} 3.
    for (const auto& [key, value] : labels) {
        labelText += key + "=\"" + escapeLabelValue(value) + "\",";
    }
    uint64_t cumulative = 0;
    // Running total: per-bucket counts 3, 2, 0, 1 give 3, 5, 5, 6. An index with no bound text is
    // labelled +Inf.
    for (size_t i = 0; i < buckets.size(); ++i) {
        cumulative += buckets[i];
        std::string const& le = i < les.size() ? les[i] : std::string("+Inf");
        it->second.samples.push_back(name + "_bucket{" + labelText + "le=\"" + le + "\"} " +
                                     std::to_string(cumulative));
    }
    // The trailing comma is cut for _sum and _count; with no labels they carry no braces.
    std::string const plain =
        labelText.empty() ? std::string() : "{" + labelText.substr(0, labelText.size() - 1) + "}";
    it->second.samples.push_back(name + "_sum" + plain + ' ' + sum);
    // _count is the final running total, that is, the sum of all buckets.
    it->second.samples.push_back(name + "_count" + plain + ' ' + std::to_string(cumulative));
}

void TakMetricsText::add(const std::string& name, const std::string& type, const std::string& help,
                         const Labels& labels, const std::string& value) {
    auto [it, inserted] = m_families.try_emplace(name);
    if (inserted) {
        m_order.push_back(name);
        it->second.help = help;
        it->second.type = type;
    }
    // Example: the label listener agents gives commserd_listener_up{listener="agents"} 1, and no
    // labels give the bare name.
    std::string sample = name;
    if (!labels.empty()) {
        sample += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i != 0) sample += ',';
            sample += labels[i].first + "=\"" + escapeLabelValue(labels[i].second) + '"';
        }
        sample += '}';
    }
    it->second.samples.push_back(sample + ' ' + value);
}

std::string TakMetricsText::text() const {
    std::string out;
    for (const std::string& name : m_order) {
        // Every name in m_order was inserted into m_families, so at() finds it.
        const Family& family = m_families.at(name);
        out += "# HELP " + name + ' ' + escapeHelp(family.help) + '\n';
        out += "# TYPE " + name + ' ' + family.type + '\n';
        for (const std::string& sample : family.samples) out += sample + '\n';
    }
    return out;
}
