@file:JvmName("Orders")

package com.example.orders

import java.time.Instant
import kotlin.math.max

typealias OrderId = String
typealias Handler<T> = (T) -> Unit

interface Repository<T> {
    fun find(id: OrderId): T?
    fun save(value: T)
    fun all(): List<T> = emptyList()
}

enum class Status(val code: Int) {
    NEW(0),
    PAID(1) {
        override fun next() = SHIPPED
    },
    SHIPPED(2);

    open fun next(): Status = values()[max(0, ordinal + 1) % values().size]
}

data class Line(val sku: String, val quantity: Int, val price: Long) {
    val total: Long
        get() = quantity * price

    fun scaled(factor: Int): Line = copy(quantity = quantity * factor)
}

sealed class Event {
    data class Created(val id: OrderId) : Event()
    data class Cancelled(val id: OrderId, val reason: String) : Event()
    object Tick : Event()
}

class Order(val id: OrderId, private val lines: MutableList<Line> = mutableListOf()) {
    var status: Status = Status.NEW
        private set

    private val listeners = mutableListOf<Handler<Event>>()

    val onChange = { event: Event -> listeners.forEach { it(event) } }

    val reference = ::describe

    constructor(id: OrderId, line: Line) : this(id) {
        lines.add(line)
    }

    init {
        require(id.isNotBlank()) { "id must not be blank" }
    }

    fun add(line: Line) {
        lines.add(line)
        onChange(Event.Created(id))
    }

    fun total(): Long = lines.sumOf { it.total }

    fun describe(): String {
        val format = { value: Long -> "%d.%02d".format(value / 100, value % 100) }
        return "$id: ${format(total())}"
    }

    companion object {
        const val PREFIX = "ord-"

        fun create(suffix: String): Order = Order(PREFIX + suffix)

        val validator = { id: String -> id.startsWith(PREFIX) }
    }

    inner class Cursor(private var index: Int = 0) {
        fun hasNext(): Boolean = index < lines.size
        fun next(): Line = lines[index++]
    }
}

class Registry {
    companion object Factory {
        fun make(): Registry = Registry()
    }

    private val orders = HashMap<OrderId, Order>()

    operator fun get(id: OrderId): Order? = orders[id]

    operator fun set(id: OrderId, order: Order) {
        orders[id] = order
    }
}

object Clock {
    fun now(): Instant = Instant.now()
}

fun Order.isPaid(): Boolean = status == Status.PAID

fun <T : Comparable<T>> maxOf(values: List<T>): T? {
    var best: T? = null
    for (value in values) {
        if (best == null || value > best) {
            best = value
        }
    }
    return best
}

val (first, second) = Pair(1, 2)

val square: (Int) -> Int = { it * it }

val counter by lazy { 0 }

fun main() {
    val order = Order.create("42")
    order.add(Line("a", 2, 150))
    val printer = { text: String -> println(text) }
    printer(order.describe())
    fun local(x: Int) = x + 1
    println(local(1))
}
