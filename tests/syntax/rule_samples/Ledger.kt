@file:JvmName("Ledger")
@file:Suppress("unused", "MemberVisibilityCanBePrivate")

package org.example.accounting.ledger

import java.math.BigDecimal
import java.math.RoundingMode
import java.time.Instant
import java.time.LocalDate
import java.util.UUID
import java.util.concurrent.ConcurrentHashMap
import kotlin.collections.ArrayDeque
import kotlin.properties.Delegates

typealias AccountId = String
typealias Listener<E> = (E) -> Unit
typealias Predicate<T> = (T) -> Boolean

/** Marks an operation that changes stored balances. */
@Target(AnnotationTarget.FUNCTION, AnnotationTarget.CLASS)
@Retention(AnnotationRetention.RUNTIME)
annotation class Mutating(val reason: String = "")

@JvmInline
value class Cents(val value: Long) : Comparable<Cents> {
    operator fun plus(other: Cents): Cents = Cents(value + other.value)

    operator fun minus(other: Cents): Cents = Cents(value - other.value)

    operator fun unaryMinus(): Cents = Cents(-value)

    operator fun times(factor: Int): Cents = Cents(value * factor)

    override fun compareTo(other: Cents): Int = value.compareTo(other.value)

    fun toDecimal(): BigDecimal = BigDecimal.valueOf(value, 2)

    override fun toString(): String = toDecimal().setScale(2, RoundingMode.HALF_EVEN).toPlainString()

    companion object {
        val ZERO = Cents(0)

        fun parse(text: String): Cents {
            val parts = text.trim().split('.')
            val whole = parts[0].toLong()
            val fraction = if (parts.size > 1) parts[1].padEnd(2, '0').take(2).toLong() else 0L
            return Cents(whole * 100 + if (whole < 0) -fraction else fraction)
        }

        val isNegative: Predicate<Cents> = { it.value < 0 }
    }
}

enum class Currency(val code: String, val digits: Int) {
    EUR("EUR", 2),
    USD("USD", 2),
    JPY("JPY", 0) {
        override fun format(amount: Cents): String = "¥" + amount.value
    };

    open fun format(amount: Cents): String = "$code $amount"

    companion object Codes {
        private val byCode = values().associateBy { it.code }

        fun of(code: String): Currency =
            byCode[code.uppercase()] ?: throw IllegalArgumentException("unknown currency $code")
    }
}

enum class AccountType {
    ASSET {
        override val increasesWithDebit = true
    },
    LIABILITY {
        override val increasesWithDebit = false
    },
    INCOME {
        override val increasesWithDebit = false
    },
    EXPENSE {
        override val increasesWithDebit = true
    };

    abstract val increasesWithDebit: Boolean

    fun signFor(side: Side): Int =
        if ((side == Side.DEBIT) == increasesWithDebit) 1 else -1
}

enum class Side { DEBIT, CREDIT }

data class Account(
    val id: AccountId,
    val name: String,
    val type: AccountType,
    val currency: Currency = Currency.EUR,
    val parent: AccountId? = null,
) {
    val isRoot: Boolean
        get() = parent == null

    fun child(suffix: String, name: String): Account =
        copy(id = "$id:$suffix", name = name, parent = id)
}

data class Posting(val account: AccountId, val side: Side, val amount: Cents) {
    init {
        require(amount.value >= 0) { "posting amounts are never negative" }
    }

    fun signed(type: AccountType): Cents = amount * type.signFor(side)
}

sealed interface LedgerEvent {
    val at: Instant

    data class Opened(val account: Account, override val at: Instant) : LedgerEvent

    data class Posted(val entry: JournalEntry, override val at: Instant) : LedgerEvent

    data class Closed(val account: AccountId, override val at: Instant) : LedgerEvent

    object Checkpoint : LedgerEvent {
        override val at: Instant
            get() = Instant.EPOCH
    }
}

sealed class ValidationResult {
    object Valid : ValidationResult()

    data class Invalid(val problems: List<String>) : ValidationResult() {
        fun describe(): String = problems.joinToString(separator = "; ")
    }

    val isValid: Boolean
        get() = this is Valid

    inline fun onInvalid(action: (List<String>) -> Unit): ValidationResult {
        if (this is Invalid) action(problems)
        return this
    }
}

class JournalEntry private constructor(
    val id: UUID,
    val date: LocalDate,
    val memo: String,
    val postings: List<Posting>,
) {
    val total: Cents
        get() = postings.filter { it.side == Side.DEBIT }.fold(Cents.ZERO) { acc, p -> acc + p.amount }

    fun validate(): ValidationResult {
        val problems = mutableListOf<String>()
        val debits = sum(Side.DEBIT)
        val credits = sum(Side.CREDIT)
        if (debits != credits) problems += "debits $debits do not match credits $credits"
        if (postings.size < 2) problems += "an entry needs at least two postings"
        return if (problems.isEmpty()) ValidationResult.Valid else ValidationResult.Invalid(problems)
    }

    private fun sum(side: Side): Cents =
        postings.filter { it.side == side }.fold(Cents.ZERO) { acc, p -> acc + p.amount }

    class Builder(private val date: LocalDate) {
        private val postings = mutableListOf<Posting>()
        var memo: String = ""

        fun debit(account: AccountId, amount: Cents) = apply {
            postings += Posting(account, Side.DEBIT, amount)
        }

        fun credit(account: AccountId, amount: Cents) = apply {
            postings += Posting(account, Side.CREDIT, amount)
        }

        fun build(): JournalEntry = JournalEntry(UUID.randomUUID(), date, memo, postings.toList())
    }

    companion object {
        fun entry(date: LocalDate, block: Builder.() -> Unit): JournalEntry =
            Builder(date).apply(block).build()

        val byDate = Comparator<JournalEntry> { a, b -> a.date.compareTo(b.date) }

        val describe = { entry: JournalEntry -> "${entry.date} ${entry.memo} ${entry.total}" }
    }
}

interface Repository<K, V> {
    fun find(key: K): V?

    fun save(value: V)

    fun all(): Sequence<V>

    fun count(): Int = all().count()

    fun findAll(keys: Iterable<K>): List<V> = keys.mapNotNull { find(it) }
}

interface AccountRepository : Repository<AccountId, Account> {
    fun children(of: AccountId): List<Account> = all().filter { it.parent == of }.toList()
}

class InMemoryAccounts : AccountRepository {
    private val accounts = ConcurrentHashMap<AccountId, Account>()

    override fun find(key: AccountId): Account? = accounts[key]

    override fun save(value: Account) {
        accounts[value.id] = value
    }

    override fun all(): Sequence<Account> = accounts.values.asSequence()
}

abstract class Projection<S>(initial: S) {
    var state: S = initial
        protected set

    abstract fun apply(event: LedgerEvent): S

    fun replay(events: Iterable<LedgerEvent>): S {
        for (event in events) state = apply(event)
        return state
    }
}

class BalanceProjection(private val accounts: AccountRepository) :
    Projection<Map<AccountId, Cents>>(emptyMap()) {

    override fun apply(event: LedgerEvent): Map<AccountId, Cents> = when (event) {
        is LedgerEvent.Posted -> post(event.entry)
        is LedgerEvent.Opened -> state + (event.account.id to Cents.ZERO)
        is LedgerEvent.Closed -> state - event.account
        LedgerEvent.Checkpoint -> state
    }

    private fun post(entry: JournalEntry): Map<AccountId, Cents> {
        val next = state.toMutableMap()
        fun credit(posting: Posting) {
            val type = accounts.find(posting.account)?.type ?: AccountType.ASSET
            next.merge(posting.account, posting.signed(type), Cents::plus)
        }
        entry.postings.forEach(::credit)
        return next
    }
}

class Ledger(
    private val accounts: AccountRepository = InMemoryAccounts(),
    private val clock: () -> Instant = Instant::now,
) {
    private val events = ArrayDeque<LedgerEvent>()
    private val listeners = mutableListOf<Listener<LedgerEvent>>()
    private val balances = BalanceProjection(accounts)

    var strict: Boolean by Delegates.observable(true) { _, old, new ->
        if (old != new) notify(LedgerEvent.Checkpoint)
    }

    val onEvent = { listener: Listener<LedgerEvent> -> listeners += listener }

    val history: List<LedgerEvent>
        get() = events.toList()

    @Mutating("opens an account")
    fun openAccount(account: Account): Account {
        check(accounts.find(account.id) == null) { "account ${account.id} exists" }
        accounts.save(account)
        record(LedgerEvent.Opened(account, clock()))
        return account
    }

    @Mutating
    fun post(entry: JournalEntry): ValidationResult {
        val result = entry.validate()
        result.onInvalid { problems -> if (strict) throw InvalidEntryException(entry, problems) }
        if (result.isValid) record(LedgerEvent.Posted(entry, clock()))
        return result
    }

    fun balance(account: AccountId): Cents = balances.state[account] ?: Cents.ZERO

    fun trialBalance(): TrialBalance {
        val rows = accounts.all()
            .sortedBy { it.id }
            .map { TrialBalance.Row(it.id, it.name, balance(it.id)) }
            .toList()
        return TrialBalance(rows)
    }

    private fun record(event: LedgerEvent) {
        events.addLast(event)
        balances.apply(event).also { balances.replay(listOf()) }
        notify(event)
    }

    private fun notify(event: LedgerEvent) = listeners.forEach { it(event) }

    inner class Session(private val user: String) {
        private val pending = mutableListOf<JournalEntry>()

        fun stage(entry: JournalEntry) {
            pending += entry
        }

        fun commit(): List<ValidationResult> {
            val results = pending.map { post(it) }
            pending.clear()
            return results
        }

        override fun toString(): String = "Session($user, ${pending.size} pending)"
    }

    companion object {
        const val MAX_POSTINGS = 256

        fun withChart(vararg chart: Account): Ledger = Ledger().apply { chart.forEach { openAccount(it) } }
    }
}

class InvalidEntryException(val entry: JournalEntry, val problems: List<String>) :
    IllegalStateException("entry ${entry.id} is invalid: ${problems.joinToString()}")

data class TrialBalance(val rows: List<Row>) {
    data class Row(val account: AccountId, val name: String, val balance: Cents)

    val total: Cents
        get() = rows.fold(Cents.ZERO) { acc, row -> acc + row.balance }

    fun render(width: Int = 40): String = buildString {
        for ((account, name, balance) in rows) {
            append(account.padEnd(12)).append(name.take(width).padEnd(width)).append(balance).append('\n')
        }
        append("total".padEnd(12 + width)).append(total)
    }
}

object Chart {
    val cash = Account("1000", "Cash", AccountType.ASSET)
    val bank = Account("1100", "Bank", AccountType.ASSET)
    val revenue = Account("4000", "Revenue", AccountType.INCOME)
    val rent = Account("6100", "Rent", AccountType.EXPENSE)

    fun standard(): List<Account> = listOf(cash, bank, revenue, rent)

    object Codes {
        fun isAsset(id: AccountId): Boolean = id.startsWith("1")

        fun isIncome(id: AccountId): Boolean = id.startsWith("4")
    }
}

class Reconciler<T : Comparable<T>>(private val key: (Posting) -> T) {
    fun <R> match(left: List<Posting>, right: List<Posting>, pair: (Posting, Posting) -> R): List<R> {
        val byKey = right.groupBy(key).mapValues { (_, v) -> ArrayDeque(v) }
        return left.mapNotNull { l -> byKey[key(l)]?.removeFirstOrNull()?.let { r -> pair(l, r) } }
    }

    fun unmatched(left: List<Posting>, right: List<Posting>): List<Posting> {
        val keys = right.map(key).toSet()
        return left.filterNot { it.let(key) in keys }
    }
}

class RateTable {
    private val rates = mutableMapOf<Pair<Currency, Currency>, BigDecimal>()

    operator fun set(from: Currency, to: Currency, rate: BigDecimal) {
        rates[from to to] = rate
        rates[to to from] = BigDecimal.ONE.divide(rate, 8, RoundingMode.HALF_EVEN)
    }

    operator fun get(from: Currency, to: Currency): BigDecimal =
        if (from == to) BigDecimal.ONE else rates[from to to] ?: error("no rate $from -> $to")

    infix fun Cents.from(currency: Currency): Converting = Converting(this, currency)

    inner class Converting(private val amount: Cents, private val currency: Currency) {
        infix fun into(target: Currency): Cents {
            val rate = this@RateTable[currency, target]
            return Cents(amount.toDecimal().multiply(rate).movePointRight(2).toLong())
        }
    }
}

fun interface EntryFilter {
    fun accept(entry: JournalEntry): Boolean
}

class AuditLog(private val sink: (String) -> Unit) {
    private var sequence by Delegates.notNull<Long>()

    init {
        sequence = 0
    }

    fun write(event: LedgerEvent) {
        sequence += 1
        sink(format(sequence, event))
    }

    private fun format(n: Long, event: LedgerEvent): String {
        val kind = when (event) {
            is LedgerEvent.Opened -> "open"
            is LedgerEvent.Posted -> "post"
            is LedgerEvent.Closed -> "close"
            LedgerEvent.Checkpoint -> "checkpoint"
        }
        return "%06d %s %s".format(n, event.at, kind)
    }

    fun comparator(): Comparator<String> = object : Comparator<String> {
        override fun compare(a: String, b: String): Int = a.substring(0, 6).compareTo(b.substring(0, 6))
    }
}

fun Cents.percent(rate: Int): Cents = Cents(value * rate / 100)

val Cents.isZero: Boolean
    get() = value == 0L

fun <T> Iterable<T>.sumOfCents(selector: (T) -> Cents): Cents =
    fold(Cents.ZERO) { acc, item -> acc + selector(item) }

inline fun <reified E : LedgerEvent> Ledger.eventsOf(): List<E> = history.filterIsInstance<E>()

fun <K, V : Comparable<V>> Map<K, V>.topBy(n: Int): List<Pair<K, V>> where K : Comparable<K> =
    entries.sortedWith(compareByDescending<Map.Entry<K, V>> { it.value }.thenBy { it.key })
        .take(n)
        .map { it.key to it.value }

val formatAmount = { amount: Cents, currency: Currency -> currency.format(amount) }

val parseAmount: (String) -> Cents = Cents::parse

val defaultFilter = EntryFilter { it.postings.isNotEmpty() }

val (firstAccount, secondAccount) = Chart.cash to Chart.bank

private val nonZero: Predicate<Cents> = { !it.isZero }

suspend fun replayAsync(ledger: Ledger, events: List<LedgerEvent>): Int {
    var applied = 0
    for (event in events) {
        if (event is LedgerEvent.Posted) {
            ledger.post(event.entry)
            applied++
        }
    }
    return applied
}

fun monthlyRent(ledger: Ledger, months: IntRange, amount: Cents): List<ValidationResult> {
    fun entryFor(month: Int): JournalEntry = JournalEntry.entry(LocalDate.of(2024, month, 1)) {
        memo = "rent $month"
        debit(Chart.rent.id, amount)
        credit(Chart.bank.id, amount)
    }

    val post = { entry: JournalEntry -> ledger.post(entry) }
    return months.map(::entryFor).map(post)
}

fun main(args: Array<String>) {
    val ledger = Ledger.withChart(*Chart.standard().toTypedArray())
    val log = AuditLog(::println)
    ledger.onEvent { log.write(it) }

    val sale = JournalEntry.entry(LocalDate.of(2024, 1, 15)) {
        memo = "first sale"
        debit(Chart.cash.id, Cents.parse("120.50"))
        credit(Chart.revenue.id, Cents.parse("120.50"))
    }
    ledger.post(sale)
    monthlyRent(ledger, 1..3, Cents(80_000))

    val summarize = { balance: TrialBalance -> balance.render(width = 24) }
    println(summarize(ledger.trialBalance()))

    val session = ledger.Session(args.firstOrNull() ?: "admin")
    session.stage(sale)
    println(session)
}
