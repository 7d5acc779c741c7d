import Foundation

// MARK: - Identifiers and basic values

typealias TrackID = UUID
typealias Completion<T> = (Result<T, PlayerError>) -> Void

enum PlayerError: Error, CustomStringConvertible {
    case notFound(TrackID)
    case decodingFailed(reason: String)
    case queueEmpty
    case unsupported(format: String)

    var description: String {
        switch self {
        case .notFound(let id): return "track \(id) not found"
        case .decodingFailed(let reason): return "decoding failed: \(reason)"
        case .queueEmpty: return "the queue is empty"
        case .unsupported(let format): return "unsupported format \(format)"
        }
    }
}

struct Duration: Comparable, Hashable {
    let seconds: Double

    init(seconds: Double) {
        self.seconds = max(0, seconds)
    }

    init(minutes: Int, seconds: Int) {
        self.init(seconds: Double(minutes * 60 + seconds))
    }

    static func < (lhs: Duration, rhs: Duration) -> Bool {
        lhs.seconds < rhs.seconds
    }

    static func + (lhs: Duration, rhs: Duration) -> Duration {
        Duration(seconds: lhs.seconds + rhs.seconds)
    }

    static let zero = Duration(seconds: 0)

    var formatted: String {
        let total = Int(seconds.rounded())
        return String(format: "%d:%02d", total / 60, total % 60)
    }
}

enum Genre: String, CaseIterable, Codable {
    case rock, jazz, classical, electronic, folk

    var displayName: String { rawValue.capitalized }

    func isCompatible(with other: Genre) -> Bool {
        switch (self, other) {
        case (.rock, .folk), (.folk, .rock): return true
        default: return self == other
        }
    }
}

struct Track: Identifiable, Hashable, Codable {
    let id: TrackID
    var title: String
    var artist: String
    var genre: Genre
    var length: TimeInterval
    var rating: Int = 0

    struct Tag: Hashable, Codable {
        let name: String
        let weight: Double

        static func parse(_ text: String) -> Tag? {
            let parts = text.split(separator: ":")
            guard parts.count == 2, let weight = Double(parts[1]) else { return nil }
            return Tag(name: String(parts[0]), weight: weight)
        }
    }

    var tags: Set<Tag> = []

    var duration: Duration { Duration(seconds: length) }

    mutating func rate(_ stars: Int) {
        rating = min(5, max(0, stars))
    }
}

// MARK: - Protocols

protocol Playable {
    associatedtype Item
    var current: Item? { get }
    mutating func next() -> Item?
    func peek(ahead: Int) -> [Item]
}

protocol TrackStore: AnyObject {
    associatedtype Query
    func track(for id: TrackID) throws -> Track
    func search(_ query: Query) -> [Track]
    func save(_ track: Track)
}

protocol PlayerDelegate: AnyObject {
    func player(_ player: Player, didStart track: Track)
    func player(_ player: Player, didFinish track: Track)
    func player(_ player: Player, didFail error: PlayerError)
}

extension PlayerDelegate {
    func player(_ player: Player, didFail error: PlayerError) {
        print("player error: \(error)")
    }
}

// MARK: - Storage

final class MemoryStore: TrackStore {
    typealias Query = (Track) -> Bool

    private var tracks: [TrackID: Track] = [:]
    private let lock = NSLock()

    init(_ initial: [Track] = []) {
        for track in initial {
            tracks[track.id] = track
        }
    }

    func track(for id: TrackID) throws -> Track {
        lock.lock()
        defer { lock.unlock() }
        guard let track = tracks[id] else { throw PlayerError.notFound(id) }
        return track
    }

    func search(_ query: Query) -> [Track] {
        lock.lock()
        defer { lock.unlock() }
        return tracks.values.filter(query).sorted { $0.title < $1.title }
    }

    func save(_ track: Track) {
        lock.lock()
        tracks[track.id] = track
        lock.unlock()
    }

    subscript(id: TrackID) -> Track? {
        get { try? track(for: id) }
        set {
            if let value = newValue { save(value) }
        }
    }

    var count: Int {
        lock.lock()
        defer { lock.unlock() }
        return tracks.count
    }
}

// MARK: - Playlist

struct Playlist: Playable, Sequence {
    typealias Item = Track

    private(set) var tracks: [Track]
    private var position: Int = -1
    var repeats = false

    init(_ tracks: [Track] = []) {
        self.tracks = tracks
    }

    var current: Track? {
        tracks.indices.contains(position) ? tracks[position] : nil
    }

    var totalDuration: Duration {
        tracks.map(\.duration).reduce(.zero, +)
    }

    mutating func next() -> Track? {
        guard !tracks.isEmpty else { return nil }
        position += 1
        if position >= tracks.count {
            guard repeats else { return nil }
            position = 0
        }
        return tracks[position]
    }

    func peek(ahead: Int) -> [Track] {
        let start = position + 1
        guard start < tracks.count else { return [] }
        return Array(tracks[start..<min(tracks.count, start + ahead)])
    }

    mutating func append(_ track: Track) {
        tracks.append(track)
    }

    mutating func remove(where predicate: (Track) -> Bool) {
        tracks.removeAll(where: predicate)
    }

    mutating func shuffle<G: RandomNumberGenerator>(using generator: inout G) {
        tracks.shuffle(using: &generator)
        position = -1
    }

    func makeIterator() -> IndexingIterator<[Track]> {
        tracks.makeIterator()
    }

    static let empty = Playlist()

    let byTitle: (Track, Track) -> Bool = { $0.title < $1.title }
}

extension Playlist: CustomStringConvertible {
    var description: String {
        "Playlist(\(tracks.count) tracks, \(totalDuration.formatted))"
    }

    func grouped() -> [Genre: [Track]] {
        Dictionary(grouping: tracks, by: \.genre)
    }
}

extension Playlist {
    enum Order {
        case title, artist, length

        func comparator() -> (Track, Track) -> Bool {
            switch self {
            case .title: return { $0.title < $1.title }
            case .artist: return { $0.artist < $1.artist }
            case .length: return { $0.length < $1.length }
            }
        }
    }

    func sorted(by order: Order) -> Playlist {
        Playlist(tracks.sorted(by: order.comparator()))
    }
}

// MARK: - Player

enum PlaybackState: Equatable {
    case stopped
    case playing(TrackID, elapsed: TimeInterval)
    case paused(TrackID, elapsed: TimeInterval)

    var isActive: Bool {
        if case .stopped = self { return false }
        return true
    }
}

final class Player {
    weak var delegate: PlayerDelegate?
    private(set) var state: PlaybackState = .stopped
    private var queue: Playlist
    private var history: [Track] = []
    private let store: MemoryStore

    var volume: Double = 0.5 {
        didSet { volume = min(1, max(0, volume)) }
    }

    lazy var formatter: DateComponentsFormatter = {
        let f = DateComponentsFormatter()
        f.allowedUnits = [.minute, .second]
        return f
    }()

    var onChange: ((PlaybackState) -> Void)?

    let log = { (message: String) in
        print("[player] \(message)")
    }

    init(store: MemoryStore, queue: Playlist = .empty) {
        self.store = store
        self.queue = queue

        func warmUp() {
            _ = store.count
        }
        warmUp()
    }

    deinit {
        log("player released")
    }

    func play() throws {
        guard let track = queue.next() else { throw PlayerError.queueEmpty }
        transition(to: .playing(track.id, elapsed: 0))
        delegate?.player(self, didStart: track)
        history.append(track)
    }

    func pause() {
        guard case let .playing(id, elapsed) = state else { return }
        transition(to: .paused(id, elapsed: elapsed))
    }

    func resume() {
        guard case let .paused(id, elapsed) = state else { return }
        transition(to: .playing(id, elapsed: elapsed))
    }

    func skip() {
        if case let .playing(id, _) = state, let track = try? store.track(for: id) {
            delegate?.player(self, didFinish: track)
        }
        do {
            try play()
        } catch let error as PlayerError {
            delegate?.player(self, didFail: error)
            transition(to: .stopped)
        } catch {
            transition(to: .stopped)
        }
    }

    func load(_ id: TrackID, completion: @escaping Completion<Track>) {
        DispatchQueue.global().async { [store] in
            let result = Result { try store.track(for: id) }.mapError { $0 as? PlayerError ?? .notFound(id) }
            DispatchQueue.main.async { completion(result) }
        }
    }

    private func transition(to next: PlaybackState) {
        guard next != state else { return }
        state = next
        onChange?(next)
    }

    subscript(historyIndex index: Int) -> Track? {
        history.indices.contains(index) ? history[index] : nil
    }
}

// MARK: - Concurrency

actor DownloadManager {
    private var inFlight: [TrackID: Task<Data, Error>] = [:]
    private var completed: Set<TrackID> = []

    func download(_ id: TrackID, from url: URL) async throws -> Data {
        if let task = inFlight[id] {
            return try await task.value
        }
        let task = Task { () throws -> Data in
            let (data, _) = try await URLSession.shared.data(from: url)
            return data
        }
        inFlight[id] = task
        defer { inFlight[id] = nil }
        let data = try await task.value
        completed.insert(id)
        return data
    }

    func isDownloaded(_ id: TrackID) -> Bool {
        completed.contains(id)
    }

    nonisolated func describe() -> String {
        "DownloadManager"
    }
}

// MARK: - Generic helpers

struct Cache<Key: Hashable, Value> {
    private var storage: [Key: (value: Value, stamp: Int)] = [:]
    private var clock = 0
    let capacity: Int

    init(capacity: Int) {
        precondition(capacity > 0)
        self.capacity = capacity
    }

    mutating func value(for key: Key, orInsert make: () -> Value) -> Value {
        clock += 1
        if let hit = storage[key] {
            storage[key] = (hit.value, clock)
            return hit.value
        }
        let fresh = make()
        storage[key] = (fresh, clock)
        evict()
        return fresh
    }

    private mutating func evict() {
        guard storage.count > capacity,
              let oldest = storage.min(by: { $0.value.stamp < $1.value.stamp })?.key else { return }
        storage.removeValue(forKey: oldest)
    }
}

extension Cache where Value: Numeric {
    func total() -> Value {
        storage.values.reduce(0) { $0 + $1.value }
    }
}

extension Array where Element == Track {
    func totalLength() -> TimeInterval {
        reduce(0) { $0 + $1.length }
    }

    func by(artist: String) -> [Track] {
        filter { $0.artist == artist }
    }
}

extension Track.Tag {
    var isHeavy: Bool { weight > 0.5 }

    func scaled(by factor: Double) -> Track.Tag {
        Track.Tag(name: name, weight: weight * factor)
    }
}

extension Collection {
    func chunked(into size: Int) -> [[Element]] {
        stride(from: 0, to: count, by: size).map { start in
            let from = index(startIndex, offsetBy: start)
            let to = index(from, offsetBy: size, limitedBy: endIndex) ?? endIndex
            return Array(self[from..<to])
        }
    }
}

// MARK: - Recommendations

final class Recommender {
    struct Score: Comparable {
        let track: Track
        let value: Double

        static func < (lhs: Score, rhs: Score) -> Bool { lhs.value < rhs.value }
    }

    private let store: MemoryStore
    private var weights: [Genre: Double]

    init(store: MemoryStore, weights: [Genre: Double] = [:]) {
        self.store = store
        self.weights = weights
    }

    func recommend(after track: Track, limit: Int = 5) -> [Track] {
        let candidates = store.search { $0.id != track.id && $0.genre.isCompatible(with: track.genre) }
        return candidates
            .map { Score(track: $0, value: score($0, relativeTo: track)) }
            .sorted(by: >)
            .prefix(limit)
            .map(\.track)
    }

    private func score(_ candidate: Track, relativeTo seed: Track) -> Double {
        let genreWeight = weights[candidate.genre, default: 1]
        let shared = Double(candidate.tags.intersection(seed.tags).count)
        let ratingBonus = Double(candidate.rating) / 5
        return genreWeight * (1 + shared) + ratingBonus
    }

    var boost: (Genre, Double) -> Void {
        { [unowned self] genre, amount in self.weights[genre, default: 1] += amount }
    }
}

// MARK: - Entry point

func makeSampleLibrary() -> [Track] {
    let titles = ["Blue in Green", "So What", "Freddie Freeloader", "All Blues"]
    return titles.enumerated().map { index, title in
        Track(id: UUID(), title: title, artist: "Miles Davis", genre: .jazz,
              length: TimeInterval(300 + index * 40))
    }
}

let printTrack = { (track: Track) in
    print("\(track.artist) - \(track.title) [\(track.duration.formatted)]")
}

var sessionCount = 0

func runDemo() {
    let library = makeSampleLibrary()
    let store = MemoryStore(library)
    var playlist = Playlist(library)
    playlist.repeats = false

    let player = Player(store: store, queue: playlist)
    let describeState: (PlaybackState) -> String = { state in
        switch state {
        case .stopped: return "stopped"
        case .playing: return "playing"
        case .paused: return "paused"
        }
    }
    player.onChange = { print(describeState($0)) }

    try? player.play()
    player.pause()
    player.resume()
    player.skip()

    let recommender = Recommender(store: store)
    recommender.recommend(after: library[0]).forEach(printTrack)
    sessionCount += 1
    _ = playlist.next()
}

runDemo()
