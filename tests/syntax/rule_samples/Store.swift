import Foundation

public protocol Identifiable {
    associatedtype ID: Hashable
    var id: ID { get }
    func describe() -> String
}

public struct Product: Identifiable, Codable {
    public let id: String
    public var name: String
    public var price: Decimal

    public init(id: String, name: String, price: Decimal) {
        self.id = id
        self.name = name
        self.price = price
        func validate() -> Bool { return !id.isEmpty }
        precondition(validate())
    }

    public func describe() -> String {
        return "\(name) at \(price)"
    }
}

public enum Category: String, CaseIterable {
    case food
    case tools
    case toys

    var label: String {
        switch self {
        case .food: return "Food"
        case .tools: return "Tools"
        case .toys: return "Toys"
        }
    }

    func next() -> Category {
        let all = Category.allCases
        let index = all.firstIndex(of: self)!
        return all[(index + 1) % all.count]
    }
}

public final class Cart {
    private var lines: [String: Int] = [:]
    private let catalog: [String: Product]
    public var onChange: (() -> Void)?
    let formatter = { (value: Decimal) -> String in "\(value)" }
    var total: Decimal {
        var sum: Decimal = 0
        for (id, count) in lines {
            if let product = catalog[id] {
                sum += product.price * Decimal(count)
            }
        }
        return sum
    }

    init(catalog: [String: Product]) {
        self.catalog = catalog
    }

    deinit {
        lines.removeAll()
    }

    subscript(id: String) -> Int {
        get { return lines[id] ?? 0 }
        set { lines[id] = newValue }
    }

    func add(_ product: Product, count: Int = 1) {
        lines[product.id, default: 0] += count
        onChange?()
    }

    func remove(_ id: String) {
        lines.removeValue(forKey: id)
    }

    class Receipt {
        let text: String
        init(text: String) { self.text = text }
        func print() { Swift.print(text) }
    }
}

actor Ledger {
    private var entries: [Decimal] = []

    func record(_ amount: Decimal) {
        entries.append(amount)
    }

    func balance() -> Decimal {
        return entries.reduce(0, +)
    }
}

extension String {
    func shout() -> String {
        return uppercased() + "!"
    }
}

extension Array where Element: Identifiable {
    func ids() -> [Element.ID] {
        return map { $0.id }
    }
}

extension Cart.Receipt {
    func lines() -> [String] {
        return text.components(separatedBy: "\n")
    }
}

extension Cart: CustomStringConvertible {
    public var description: String { return "Cart(\(lines.count))" }
    func clear() { lines.removeAll() }
}

typealias Catalog = [String: Product]

struct Box<T> {
    var value: T
    func map<U>(_ transform: (T) -> U) -> Box<U> {
        return Box<U>(value: transform(value))
    }
}

let handler = { (message: String) in
    print(message)
}

var counter = 0

func makeCart() -> Cart {
    let product = Product(id: "p1", name: "Pen", price: 2)
    let cart = Cart(catalog: [product.id: product])
    cart.add(product)
    let log = { print("made") }
    log()
    return cart
}
